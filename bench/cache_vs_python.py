"""QELTCacheManager from Python beside dict and cachetools.TTLCache.

Run as: PYTHONPATH=build/python /usr/bin/python3 bench/cache_vs_python.py
Measures, in one run, the per-call cost of a read that hits, a read that
misses and a write, over a working set of 1,000 keys, and prints how many
times faster the manager is than TTLCache (and how it stands to a bare dict).
"""

import sys
import timeit

import cachetools

from qelt import QELTCacheManager

KEYS = [f"user:{i}" for i in range(1000)]
MISSING = [f"absent:{i}" for i in range(1000)]
VALUE = "payload-" + "x" * 40
NUMBER = 200
REPEAT = 7


def best_ns(fn):
    t = min(timeit.repeat(fn, number=NUMBER, repeat=REPEAT))
    return t / (NUMBER * len(KEYS)) * 1e9


def main():
    m = QELTCacheManager()
    d = {}
    ttl = cachetools.TTLCache(maxsize=100_000, ttl=3600)
    for k in KEYS:
        m.set(k, VALUE, 3600)
        d[k] = VALUE
        ttl[k] = VALUE

    mget, mset = m.get, m.set
    dget = d.get
    tget = ttl.get

    def m_hit():
        for k in KEYS:
            mget(k)

    def m_miss():
        for k in MISSING:
            mget(k)

    def m_set():
        for k in KEYS:
            mset(k, VALUE, 3600)

    def d_hit():
        for k in KEYS:
            dget(k)

    def d_miss():
        for k in MISSING:
            dget(k)

    def d_set():
        for k in KEYS:
            d[k] = VALUE

    def t_hit():
        for k in KEYS:
            tget(k)

    def t_miss():
        for k in MISSING:
            tget(k)

    def t_set():
        for k in KEYS:
            ttl[k] = VALUE

    rows = [
        ("get (hit)", best_ns(m_hit), best_ns(d_hit), best_ns(t_hit)),
        ("get (miss)", best_ns(m_miss), best_ns(d_miss), best_ns(t_miss)),
        ("set", best_ns(m_set), best_ns(d_set), best_ns(t_set)),
    ]
    print(f"{'operation':<12}{'manager ns':>12}{'dict ns':>10}{'TTLCache ns':>13}{'vs TTLCache':>13}{'vs dict':>10}")
    for name, mn, dn, tn in rows:
        print(f"{name:<12}{mn:>12.0f}{dn:>10.0f}{tn:>13.0f}{tn / mn:>12.2f}x{dn / mn:>9.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
