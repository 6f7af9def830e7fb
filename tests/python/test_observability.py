import inspect
import math
import threading
import uuid

import pytest

import qelt
from conftest import assert_enum_members

ROOT_KEYS = ["trace_id", "span_id", "name", "kind", "start_time", "end_time", "attributes", "events", "status"]
CHILD_KEYS = ["trace_id", "span_id", "parent_span_id", "name", "kind", "start_time", "end_time", "attributes",
              "events", "status"]


def is_uuid4(text):
    parsed = uuid.UUID(text)
    return parsed.version == 4 and str(parsed) == text


def spans_by_name(tracer, trace_id):
    return {s["name"]: s for s in tracer.export_traces()[trace_id]}


def current_parent(tracer):
    """The span the thread's context points at, read through a probe span that leaves it as it was."""
    probe = tracer.start_span_from_context("probe", "Internal")
    if probe is None:
        return None
    tracer.end_span(probe, "Ok")
    for spans in tracer.export_traces().values():
        for s in spans:
            if s["span_id"] == probe:
                return s["parent_span_id"]
    raise AssertionError("probe not exported")


# ---------------------------------------------------------------- submodule and classes


def test_observability_submodule_and_registrations():
    sub = qelt.observability
    assert sub.__all__ == ["QELTObservabilityModule", "QELTObservabilityConfig", "QELTObservabilityData",
                           "QELTMetricsRegistry", "QELTTracer"]
    for name in sub.__all__:
        assert getattr(sub, name) is getattr(qelt, name)
    for name in ["QELTMetricType", "QELTMetricConfig", "QELTMetricSample", "QELTMetric"]:
        assert name in qelt.__all__
        assert not hasattr(sub, name)


@pytest.mark.parametrize("cls", ["QELTObservabilityModule", "QELTMetricConfig", "QELTMetricSample", "QELTMetric",
                                 "QELTMetricType"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(qelt, cls)()


def test_metric_type_members():
    assert_enum_members(qelt.QELTMetricType, ["Counter", "Gauge", "Histogram", "Summary"])
    assert qelt.QELTMetricType.__doc__ == "Metric types supported"


def test_signatures_and_docs():
    assert str(inspect.signature(qelt.QELTTracer)) == "(sampling_rate)"
    assert str(inspect.signature(qelt.QELTObservabilityData)) == "(metrics, active_traces, active_spans)"
    assert qelt.QELTTracer.span_add_event.__text_signature__ == "($self, span_id, name, attributes)"
    assert qelt.QELTMetricsRegistry.get_metric_value.__doc__ == "Get a metric's current value by name from Python"
    assert qelt.QELTObservabilityModule.__doc__.startswith("Main observability module for QELT.")
    assert qelt.QELTObservabilityData.__doc__.startswith("Exported observability data structure.")
    assert qelt.QELTObservabilityConfig.__doc__.startswith("Configuration for the observability module.")


# ---------------------------------------------------------------- metrics registry


def test_empty_registry():
    reg = qelt.QELTMetricsRegistry()
    assert reg.get_metric_count() == 0
    assert reg.get_all_metric_names() == []
    assert reg.get_metric_value("requests") is None
    assert reg.get_metric_value("") is None
    assert reg.export_prometheus() == ""


@pytest.mark.parametrize("bad", [b"requests", None, 1])
def test_registry_value_needs_str(bad):
    with pytest.raises(TypeError, match="name"):
        qelt.QELTMetricsRegistry().get_metric_value(bad)


# ---------------------------------------------------------------- tracer


def test_first_trace_state():
    tracer = qelt.QELTTracer(1.0)
    trace_id = tracer.start_trace("req")
    assert len(trace_id) == 36 and is_uuid4(trace_id)
    assert tracer.active_trace_count() == 1
    assert tracer.active_span_count() == 1
    assert tracer.export_traces() == {trace_id: []}


def test_nesting_context_and_export_order():
    tracer = qelt.QELTTracer(1.0)
    t = tracer.start_trace("T")
    a = tracer.start_span_from_context("A", "Client")
    b = tracer.start_span_from_context("B", "Consumer")
    assert current_parent(tracer) == b

    assert tracer.end_span(b, "Ok") is None
    assert current_parent(tracer) == a
    tracer.end_span(a, "Ok")
    root = current_parent(tracer)
    spans = [s for s in tracer.export_traces()[t] if s["name"] != "probe"]
    assert [s["span_id"] for s in spans] == [b, a]
    assert spans[0]["parent_span_id"] == a
    assert spans[1]["parent_span_id"] == root
    assert root not in (a, b) and is_uuid4(root)

    # Ending the root clears the context: no further span until a new trace.
    tracer.end_span(root, "Ok")
    assert tracer.start_span_from_context("late", "Client") is None
    exported = spans_by_name(tracer, t)
    r = exported["T"]
    assert list(r) == ROOT_KEYS
    assert r["kind"] == "Server" and r["span_id"] == root
    child = exported["A"]
    assert list(child) == CHILD_KEYS
    for s in exported.values():
        assert s["trace_id"] == t
        assert is_uuid4(s["span_id"])
        assert isinstance(s["start_time"], int) and isinstance(s["end_time"], int)
        assert s["end_time"] >= s["start_time"]
    assert tracer.active_span_count() == 0
    assert tracer.active_trace_count() == 1


def test_ending_parent_before_child_keeps_context():
    tracer = qelt.QELTTracer(1.0)
    t = tracer.start_trace("T")
    a = tracer.start_span_from_context("A", "Client")
    b = tracer.start_span_from_context("B", "Client")
    tracer.end_span(a, "Ok")
    root = current_parent(tracer)
    tracer.end_span(b, "Ok")
    assert current_parent(tracer) == root
    names = [s["name"] for s in tracer.export_traces()[t] if s["name"] != "probe"]
    assert names == ["A", "B"]


@pytest.mark.parametrize("kind,shown", [("Server", "Server"), ("Client", "Client"), ("Producer", "Producer"),
                                        ("Consumer", "Consumer"), ("Internal", "Internal"), ("server", "Internal"),
                                        ("Consumer ", "Internal"), ("", "Internal")])
def test_kind_texts(kind, shown):
    tracer = qelt.QELTTracer(1.0)
    t = tracer.start_trace("T")
    s = tracer.start_span_from_context("s", kind)
    tracer.end_span(s, "Ok")
    assert tracer.export_traces()[t][0]["kind"] == shown


@pytest.mark.parametrize("status,shown", [("Ok", "Ok"), ("Error", 'Error("Python error")'), ("OK", "Unset"),
                                          ("ok", "Unset"), ("error", "Unset"), ("", "Unset"), ("Unset", "Unset")])
def test_status_texts(status, shown):
    tracer = qelt.QELTTracer(1.0)
    t = tracer.start_trace("T")
    s = tracer.start_span_from_context("s", "Client")
    tracer.end_span(s, status)
    assert tracer.export_traces()[t][0]["status"] == shown


def test_attributes_and_events():
    tracer = qelt.QELTTracer(1.0)
    t = tracer.start_trace("T")
    s = tracer.start_span_from_context("s", "Client")
    tracer.span_set_attribute(s, "k", "one")
    tracer.span_set_attribute(s, "k", "two")
    tracer.span_set_attribute(s, "é", "ünï")
    for name in ["e1", "e2", "e3"]:
        tracer.span_add_event(s, name, {"a": "b"})
    tracer.span_add_event(s, "empty", {})
    tracer.end_span(s, "Ok")
    span = tracer.export_traces()[t][0]
    assert span["attributes"] == {"k": "two", "é": "ünï"}
    assert span["events"] == 4


@pytest.mark.parametrize("which", ["unknown", "ended"])
def test_changes_on_closed_spans_raise(which):
    tracer = qelt.QELTTracer(1.0)
    t = tracer.start_trace("T")
    s = tracer.start_span_from_context("s", "Client")
    tracer.span_set_attribute(s, "k", "v")
    tracer.end_span(s, "Ok")
    target = s if which == "ended" else "no-such-span"
    with pytest.raises(RuntimeError) as e1:
        tracer.span_set_attribute(target, "k", "other")
    assert type(e1.value) is RuntimeError
    assert str(e1.value) == "Failed to set attribute: Span not found"
    with pytest.raises(RuntimeError) as e2:
        tracer.span_add_event(target, "e", {})
    assert str(e2.value) == "Failed to add event: Span not found"
    # Nothing was lost or changed.
    assert tracer.export_traces()[t][0]["attributes"] == {"k": "v"}
    assert tracer.end_span(target, "Error") is None
    assert tracer.export_traces()[t][0]["status"] == "Ok"


@pytest.mark.parametrize("call", [
    lambda t: t.start_trace(b"x"),
    lambda t: t.start_span_from_context("x", None),
    lambda t: t.end_span(1, "Ok"),
    lambda t: t.span_set_attribute("s", "k", 1),
    lambda t: t.span_add_event("s", "e", [("a", "b")]),
    lambda t: t.span_add_event("s", "e", {"a": 1}),
])
def test_tracer_argument_types(call):
    tracer = qelt.QELTTracer(1.0)
    with pytest.raises(TypeError):
        call(tracer)
    assert tracer.active_trace_count() == 0


def test_no_span_without_trace_and_tracers_are_separate():
    def body(out):
        first, second = qelt.QELTTracer(1.0), qelt.QELTTracer(1.0)
        out.append(first.start_span_from_context("x", "Client"))
        first.start_trace("T")
        out.append(second.start_span_from_context("x", "Client"))
        out.append(first.start_span_from_context("x", "Client"))

    out = []
    th = threading.Thread(target=body, args=(out,))
    th.start()
    th.join()
    assert out[0] is None and out[1] is None and is_uuid4(out[2])


def test_context_is_per_thread():
    tracer = qelt.QELTTracer(1.0)
    t = tracer.start_trace("main")
    seen = {}

    def other():
        seen["span"] = tracer.start_span_from_context("x", "Client")
        seen["trace"] = tracer.start_trace("other")

    th = threading.Thread(target=other)
    th.start()
    th.join()
    assert seen["span"] is None
    # The other thread's trace did not replace this thread's context.
    s = tracer.start_span_from_context("here", "Client")
    tracer.end_span(s, "Ok")
    assert [x["name"] for x in tracer.export_traces()[t]] == ["here"]
    assert tracer.export_traces()[seen["trace"]] == []


def test_unsampled_trace_clears_context():
    sampled, never = qelt.QELTTracer(1.0), qelt.QELTTracer(0.0)
    t = sampled.start_trace("first")
    assert never.start_trace("second") is None
    assert sampled.start_span_from_context("child", "Client") is None
    assert sampled.export_traces() == {t: []}


# ---------------------------------------------------------------- sampling


@pytest.mark.parametrize("rate", [1.5, 1, 10**6])
def test_rates_at_or_above_one_always_record(rate):
    tracer = qelt.QELTTracer(rate)
    ids = [tracer.start_trace("t") for _ in range(100)]
    assert all(is_uuid4(i) for i in ids)
    assert tracer.active_trace_count() == 100


@pytest.mark.parametrize("rate", [-2, 0, 0.0, -0.0, float("nan"), float("-inf")])
def test_rates_at_or_below_zero_never_record(rate):
    tracer = qelt.QELTTracer(rate)
    assert all(tracer.start_trace("t") is None for _ in range(200))
    assert tracer.active_trace_count() == 0
    assert tracer.active_span_count() == 0
    assert tracer.export_traces() == {}


def test_half_rate_records_about_half():
    tracer = qelt.QELTTracer(0.5)
    recorded = sum(tracer.start_trace("t") is not None for _ in range(2000))
    assert 700 < recorded < 1300
    assert tracer.active_trace_count() == recorded


@pytest.mark.parametrize("bad", ["0.5", None, b"1"])
def test_tracer_rate_must_be_a_number(bad):
    with pytest.raises(TypeError, match="sampling_rate"):
        qelt.QELTTracer(bad)


# ---------------------------------------------------------------- configuration, module, data

GETTERS = ["get_tracing_enabled", "get_metrics_enabled", "get_tracing_sampling_rate", "get_tracing_sampling_strategy",
           "get_metrics_window_size_secs", "get_metrics_bucket_size_secs"]


def values(config):
    return [getattr(config, g)() for g in GETTERS]


def test_config_defaults():
    assert values(qelt.QELTObservabilityConfig()) == [True, True, 0.1, "rate", 300, 10]


def test_config_setters_store():
    c = qelt.QELTObservabilityConfig()
    c.set_tracing_enabled(False)
    c.set_metrics_enabled(False)
    c.set_tracing_sampling_rate(1)
    c.set_tracing_sampling_strategy("")
    c.set_metrics_window_size_secs(0)
    c.set_metrics_bucket_size_secs(2**64 - 1)
    assert values(c) == [False, False, 1.0, "", 0, 2**64 - 1]
    assert type(c.get_tracing_sampling_rate()) is float
    for good in [0.0, 1.0, 5e-5]:
        assert c.set_tracing_sampling_rate(good) is None
        assert c.get_tracing_sampling_rate() == good


@pytest.mark.parametrize("bad", [1.5, -0.1, float("nan"), float("inf"), 2])
def test_config_rate_out_of_range(bad):
    c = qelt.QELTObservabilityConfig()
    with pytest.raises(ValueError) as e:
        c.set_tracing_sampling_rate(bad)
    assert type(e.value) is ValueError
    assert str(e.value) == "Tracing sampling rate must be between 0.0 and 1.0"
    assert c.get_tracing_sampling_rate() == 0.1


@pytest.mark.parametrize("setter,arg,exc", [
    ("set_metrics_window_size_secs", -1, OverflowError),
    ("set_metrics_bucket_size_secs", 2**64, OverflowError),
    ("set_metrics_window_size_secs", 1.0, TypeError),
    ("set_tracing_enabled", 1, TypeError),
    ("set_metrics_enabled", None, TypeError),
    ("set_tracing_sampling_rate", "0.5", TypeError),
    ("set_tracing_sampling_strategy", b"rate", TypeError),
])
def test_config_argument_errors_keep_values(setter, arg, exc):
    c = qelt.QELTObservabilityConfig()
    with pytest.raises(exc):
        getattr(c, setter)(arg)
    assert values(c) == [True, True, 0.1, "rate", 300, 10]


def test_data_record():
    for metrics, traces, spans in [("", 0, 0), ("# HELP x\n", 3, 2**64 - 1), ("ünï", 7, 0)]:
        d = qelt.QELTObservabilityData(metrics, traces, spans)
        assert (d.get_metrics(), d.get_active_traces(), d.get_active_spans()) == (metrics, traces, spans)
    d = qelt.QELTObservabilityData(metrics="m", active_traces=1, active_spans=2)
    assert d.get_active_spans() == 2
    assert not hasattr(d, "set_metrics")


@pytest.mark.parametrize("args,exc,name", [
    ((1, -1, "x"), TypeError, "metrics"),
    (("m", "1", -1), TypeError, "active_traces"),
    (("m", 1, "2"), TypeError, "active_spans"),
    (("m", -1, 0), OverflowError, None),
    (("m", 0, 2**64), OverflowError, None),
])
def test_data_argument_errors(args, exc, name):
    with pytest.raises(exc) as e:
        qelt.QELTObservabilityData(*args)
    if name:
        assert f"'{name}'" in str(e.value)
