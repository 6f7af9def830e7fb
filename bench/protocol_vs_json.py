"""Framing one message from Python: qelt's QELTProtocolManager.send_message
beside the same work written with Python's json module.

    PYTHONPATH=<builddir>/python /usr/bin/python3 bench/protocol_vs_json.py

send_message numbers the message, encodes its frame (header, payload as an
array of byte values, source and target) as compact JSON to count its size,
and returns the compact JSON response. The Python peer does the same with
dicts and json.dumps; a second column builds the response alone, without the
frame, as the lower bound of what a Python caller would write.
"""
import itertools
import json
import time
import timeit

import qelt

SENT = list(b"Message sent successfully")
SIZES = [("16 B", 16), ("1 kB", 1024), ("64 kB", 64 * 1024)]
TARGET = "service-a"


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


class PyManager:
    def __init__(self):
        self.seq = itertools.count()
        self.messages_sent = 0
        self.bytes_sent = 0

    def send_message(self, target, data):
        ts = time.time_ns() // 1_000_000
        seq = next(self.seq)
        frame = {"header": {"frame_type": "Data", "sequence_number": seq, "length": len(data) & 0xFFFFFFFF,
                            "timestamp": ts, "flags": 0},
                 "payload": list(data), "source_id": "protocol_manager", "target_id": target}
        self.bytes_sent += len(dumps(frame))
        self.messages_sent += 1
        return dumps({"success": True, "sequence_number": seq, "target_id": target, "response_data": SENT,
                      "timestamp": ts})


def response_only(target, seq=itertools.count()):
    return dumps({"success": True, "sequence_number": next(seq), "target_id": target, "response_data": SENT,
                  "timestamp": time.time_ns() // 1_000_000})


def per_call_us(fn):
    n, _ = timeit.Timer(fn).autorange()
    best = min(timeit.Timer(fn).repeat(repeat=5, number=n))
    return best / n * 1e6


def main():
    for label, size in SIZES:
        data = bytes(i * 7 % 256 for i in range(size))
        ours, peer = qelt.QELTProtocolManager(), PyManager()
        a, b = json.loads(ours.send_message(TARGET, data)), json.loads(peer.send_message(TARGET, data))
        assert [k for k in a if k != "timestamp"] == [k for k in b if k != "timestamp"]
        assert a["response_data"] == b["response_data"]
        q = per_call_us(lambda: ours.send_message(TARGET, data))
        p = per_call_us(lambda: peer.send_message(TARGET, data))
        r = per_call_us(lambda: response_only(TARGET))
        print(f"{label:>6s}  qelt {q:9.2f} us   json frame+response {p:9.2f} us ({p / q:5.1f}x)"
              f"   json response only {r:7.2f} us ({r / q:5.2f}x)")


if __name__ == "__main__":
    main()
