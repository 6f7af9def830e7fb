"""Python's logging module writing the same text lines to a file.

Peer of bench/log_pipeline.cpp, which runs this script and prints ratios; it
can also be run on its own. Prints one JSON object:
  file_call_ns        caller's cost of one logger.info with a FileHandler
  file_entries_per_s  entries per second reaching the file that way
  queue_call_ns       caller's cost with a QueueHandler (a listener thread writes)
  queue_entries_per_s entries per second reaching the file through the listener
"""

import json
import logging
import logging.handlers
import os
import queue
import sys
import tempfile
import time


class LineFormatter(logging.Formatter):
    # The logger's text line: S.mmmZ [LEVEL] target event=target - "message" ctx={ event="target" }
    def format(self, record):
        ms = int(record.created * 1000)
        return '%d.%03dZ [%s] %s event=%s - "%s" ctx={ event="%s" }' % (
            ms // 1000, ms % 1000, record.levelname, record.name, record.name, record.getMessage(), record.name)


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def run_file_handler(folder, n):
    path = os.path.join(folder, "file.log")
    handler = logging.FileHandler(path)
    handler.setFormatter(LineFormatter())
    log = logging.getLogger("QELT.Lifecycle")
    log.handlers[:] = [handler]
    log.propagate = False
    log.setLevel(logging.INFO)
    start = time.perf_counter()
    for _ in range(n):
        log.info("kind=BeforeModulesStart module=alpha phase=start")
    handler.close()
    elapsed = time.perf_counter() - start
    assert count_lines(path) == n
    return elapsed / n * 1e9, n / elapsed


def run_queue_handler(folder, n):
    path = os.path.join(folder, "queue.log")
    handler = logging.FileHandler(path)
    handler.setFormatter(LineFormatter())
    q = queue.SimpleQueue()
    listener = logging.handlers.QueueListener(q, handler)
    log = logging.getLogger("QELT.Lifecycle.q")
    log.handlers[:] = [logging.handlers.QueueHandler(q)]
    log.propagate = False
    log.setLevel(logging.INFO)
    listener.start()
    start = time.perf_counter()
    for _ in range(n):
        log.info("kind=BeforeModulesStart module=alpha phase=start")
    queued = time.perf_counter() - start
    listener.stop()
    handler.close()
    elapsed = time.perf_counter() - start
    assert count_lines(path) == n
    return queued / n * 1e9, n / elapsed


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    with tempfile.TemporaryDirectory() as folder:
        file_call_ns, file_rate = run_file_handler(folder, n)
        queue_call_ns, queue_rate = run_queue_handler(folder, n)
    print(json.dumps({
        "file_call_ns": file_call_ns,
        "file_entries_per_s": file_rate,
        "queue_call_ns": queue_call_ns,
        "queue_entries_per_s": queue_rate,
    }))


if __name__ == "__main__":
    main()
