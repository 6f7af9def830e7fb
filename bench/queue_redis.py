"""redis-py as a list queue: RPUSH of a JSON message, BLPOP, json.loads.

Peer of bench/queue_redis.cpp, which runs this script with the same server
URL and prints the ratio; it can also be run on its own:
  /usr/bin/python3 bench/queue_redis.py [redis-url] [n]
Prints one JSON object:
  send_receive_per_s   messages sent and received per second, one at a time
"""

import json
import os
import sys
import time
import uuid

import redis


def send_receive(r, key, n, payload):
    rpush, blpop, dumps, loads = r.rpush, r.blpop, json.dumps, json.loads
    start = time.perf_counter()
    for _ in range(n):
        now = time.time_ns()
        message = {"id": str(uuid.uuid4()), "payload": payload, "headers": {},
                   "timestamp": {"secs_since_epoch": now // 1_000_000_000,
                                 "nanos_since_epoch": now % 1_000_000_000},
                   "retry_count": 0, "max_retries": 3}
        rpush(key, dumps(message, separators=(",", ":")))
        _, raw = blpop(key, 5)
        loads(raw)
    return n / (time.perf_counter() - start)


def main():
    url = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QELT_TEST_REDIS_URL", "redis://127.0.0.1:6379")
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    r = redis.Redis.from_url(url)
    key = "qelt-bench-queue-py"
    r.delete(key)
    payload = list(b"x" * 64)
    best = max(send_receive(r, key, n, payload) for _ in range(3))
    r.delete(key)
    r.close()
    print(json.dumps({"send_receive_per_s": best}))


if __name__ == "__main__":
    main()
