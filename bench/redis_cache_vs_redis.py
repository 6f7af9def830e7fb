"""The Redis cache's get/set beside redis-benchmark and redis-py.

Run as: /usr/bin/python3 bench/redis_cache_vs_redis.py build/redis_cache [redis-url]
In one run, on the same server: `redis-benchmark -c 1 -n 20000 -t get,set`
(one connection, one command at a time: the floor for a round trip), the
C++ benchmark of QELTRedisCache get/set through the cache contract, and
redis-py GET/SET from a loop. Prints microseconds per operation and ratios.
The URL defaults to QELT_TEST_REDIS_URL, then redis://127.0.0.1:6379.
"""

import json
import os
import subprocess
import sys
import time
from urllib.parse import urlparse

import redis

N = 20000
ROUNDS = 3


def redis_benchmark_us(host, port, db):
    best = {}
    for _ in range(ROUNDS):
        out = subprocess.run(
            ["redis-benchmark", "-h", host, "-p", str(port), "--dbnum", str(db), "-c", "1", "-n", str(N),
             "-t", "get,set", "--csv"],
            capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            cells = [c.strip('"') for c in line.split(",")]
            if cells[0] in ("SET", "GET"):
                us = 1e6 / float(cells[1])
                best[cells[0]] = min(best.get(cells[0], us), us)
    return best


def qelt_us(binary, url):
    best = {}
    for _ in range(ROUNDS):
        out = subprocess.run([binary, "--benchmark_format=json"], capture_output=True, text=True, check=True,
                             env=dict(os.environ, QELT_BENCH_REDIS_URL=url)).stdout
        for b in json.loads(out)["benchmarks"]:
            op = "SET" if "Set" in b["name"] else "GET"
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            us = b["real_time"] * scale
            best[op] = min(best.get(op, us), us)
    return best


def redis_py_us(url):
    r = redis.Redis.from_url(url)
    r.set("key:__rand_int__", "xxx")
    best = {}
    for _ in range(ROUNDS):
        for op, fn in (("SET", lambda: r.set("key:__rand_int__", "xxx")), ("GET", lambda: r.get("key:__rand_int__"))):
            t0 = time.perf_counter()
            for _ in range(N):
                fn()
            us = (time.perf_counter() - t0) / N * 1e6
            best[op] = min(best.get(op, us), us)
    r.close()
    return best


def main():
    binary = sys.argv[1]
    url = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("QELT_TEST_REDIS_URL", "redis://127.0.0.1:6379")
    u = urlparse(url)
    db = int(u.path.strip("/") or 0)
    floor = redis_benchmark_us(u.hostname, u.port or 6379, db)
    ours = qelt_us(binary, url)
    py = redis_py_us(url)
    print(f"{'op':4} {'redis-benchmark':>16} {'QELTRedisCache':>15} {'redis-py':>9}   ours/floor  redis-py/ours")
    for op in ("GET", "SET"):
        print(f"{op:4} {floor[op]:13.2f} us {ours[op]:12.2f} us {py[op]:6.2f} us"
              f"   {ours[op] / floor[op]:9.2f}x  {py[op] / ours[op]:12.2f}x")


if __name__ == "__main__":
    main()
