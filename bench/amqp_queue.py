"""pika beside the AMQP queue backend: the same traffic on the same broker.

Peer of bench/amqp_queue.cpp, which runs this script with the broker's URL
and prints ratios; it can also be run on its own:
  /usr/bin/python3 bench/amqp_queue.py amqp://guest:guest@127.0.0.1:15679/%2f
Each message is a queue message's JSON form, built with json.dumps on send
and read with json.loads on receive, as a Python user of pika would. Prints
one JSON object:
  publish_per_s          basic_publish of one message at a time
  consume_ack_per_s      receive (through BlockingChannel.consume) + basic_ack
"""

import json
import sys
import time
import uuid

import pika

N = 20000
REPEAT = 3


def message():
    return {
        "id": str(uuid.uuid4()),
        "payload": list(b"x" * 64),
        "headers": {},
        "timestamp": {"secs_since_epoch": int(time.time()), "nanos_since_epoch": 0},
        "retry_count": 0,
        "max_retries": 3,
    }


def publish(ch, q, n):
    start = time.perf_counter()
    for _ in range(n):
        ch.basic_publish("", q, json.dumps(message(), separators=(",", ":")).encode())
    return n / (time.perf_counter() - start)


def consume_ack(ch, q, n):
    got = 0
    start = time.perf_counter()
    for method, _props, body in ch.consume(q):
        json.loads(body)
        ch.basic_ack(method.delivery_tag)
        got += 1
        if got == n:
            break
    rate = n / (time.perf_counter() - start)
    ch.cancel()
    return rate


def main():
    url = sys.argv[1]
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    q = "qelt-bench-pika-" + str(uuid.uuid4())
    ch.queue_declare(q, durable=True)
    try:
        pub = []
        con = []
        for _ in range(REPEAT):
            pub.append(publish(ch, q, N))
            con.append(consume_ack(ch, q, N))
    finally:
        ch.queue_delete(q)
        conn.close()
    print(json.dumps({"publish_per_s": max(pub), "consume_ack_per_s": max(con)}))


if __name__ == "__main__":
    main()
