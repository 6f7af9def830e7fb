"""Python's queue.Queue: put + get of one message at a time.

Peer of bench/queue_memory.cpp, which runs this script and prints the ratio;
it can also be run on its own. Prints one JSON object:
  put_get_per_s   put + get pairs per second on one thread
"""

import json
import queue
import sys
import time


def put_get(n, payload):
    q = queue.Queue()
    put, get = q.put, q.get
    start = time.perf_counter()
    for _ in range(n):
        put(payload)
        get()
    return n / (time.perf_counter() - start)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    payload = b"x" * 64
    best = max(put_get(n, payload) for _ in range(5))
    print(json.dumps({"put_get_per_s": best}))


if __name__ == "__main__":
    main()
