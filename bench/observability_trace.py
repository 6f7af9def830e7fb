"""One sampled trace with one child span from Python: start the trace, start a
span, set an attribute, add an event, end the span, export. Beside the same
steps done with plain Python dicts and uuid4, what a caller would otherwise write.
A second pair times the core alone: start the trace, start one span, end it.

    PYTHONPATH=<builddir>/python /usr/bin/python3 bench/observability_trace.py
"""
import time
import timeit
import uuid

import qelt


def qelt_round():
    tracer = qelt.QELTTracer(1.0)
    tracer.start_trace("request")
    span = tracer.start_span_from_context("db.query", "Client")
    tracer.span_set_attribute(span, "db.system", "redis")
    tracer.span_add_event(span, "sent", {"bytes": "128"})
    tracer.end_span(span, "Ok")
    return tracer.export_traces()


def plain_round():
    traces = {}
    trace_id = str(uuid.uuid4())
    traces[trace_id] = []
    root = str(uuid.uuid4())
    now = time.time_ns() // 1000
    span = {"trace_id": trace_id, "span_id": str(uuid.uuid4()), "parent_span_id": root, "name": "db.query",
            "kind": "Client", "start_time": now, "end_time": None, "attributes": {}, "events": [], "status": "Unset"}
    span["attributes"]["db.system"] = "redis"
    span["events"].append(("sent", time.time_ns() // 1000, {"bytes": "128"}))
    span["end_time"] = time.time_ns() // 1000
    span["status"] = "Ok"
    traces[trace_id].append(span)
    return {t: [dict(s, events=len(s["events"])) for s in spans] for t, spans in traces.items()}


def qelt_core():
    tracer = qelt.QELTTracer(1.0)
    tracer.start_trace("request")
    tracer.end_span(tracer.start_span_from_context("db.query", "Client"), "Ok")


def plain_core():
    traces = {}
    trace_id = str(uuid.uuid4())
    traces[trace_id] = []
    root = str(uuid.uuid4())
    span = {"trace_id": trace_id, "span_id": str(uuid.uuid4()), "parent_span_id": root, "name": "db.query",
            "kind": "Client", "start_time": time.time_ns() // 1000, "end_time": None, "attributes": {},
            "events": [], "status": "Unset"}
    span["end_time"] = time.time_ns() // 1000
    span["status"] = "Ok"
    traces[trace_id].append(span)


def per_call_us(fn):
    n, total = timeit.Timer(fn).autorange()
    best = min(timeit.repeat(fn, number=n, repeat=5))
    return best / n * 1e6


def main():
    q = per_call_us(qelt_round)
    p = per_call_us(plain_round)
    print(f"qelt tracer, one trace + one child span + export: {q:8.2f} us")
    print(f"plain Python dicts + uuid4, same steps:           {p:8.2f} us")
    print(f"ratio qelt / plain Python: {q / p:.2f}")
    q = per_call_us(qelt_core)
    p = per_call_us(plain_core)
    print(f"qelt tracer, start_trace + one span + end_span:   {q:8.2f} us")
    print(f"plain Python dicts + uuid4, same steps:           {p:8.2f} us")
    print(f"qelt faster by {p / q:.2f}x")


if __name__ == "__main__":
    main()
