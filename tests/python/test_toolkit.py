"""The binding rules every class follows, each shown once on a real class or
on the test probe (a small extension built on the same toolkit)."""
import collections
import decimal
import fractions
import gc
import inspect
import math
import operator
import pathlib
import sys
import threading
import time

import pytest

import qelt

PROBE_DIR = pathlib.Path(qelt.__file__).resolve().parent.parent / "test_python"
sys.path.insert(0, str(PROBE_DIR))
import _qelt_toolkit_probe as probe_module  # noqa: E402

Probe = probe_module.Probe
Point = probe_module.Point
Color = probe_module.Color


def test_str_parameter_refuses_bytes():
    with pytest.raises(TypeError, match="^argument 'module_name': "):
        qelt.QELTModuleEndpoint(b"auth")


@pytest.mark.parametrize("value", [1, 0, None, "true"])
def test_bool_parameter_accepts_only_bool(value):
    cfg = qelt.QELTObservabilityConfig()
    with pytest.raises(TypeError, match="^argument 'tracing_enabled': "):
        cfg.set_tracing_enabled(value)
    cfg.set_tracing_enabled(False)
    assert cfg.get_tracing_enabled() is False


def test_unsigned_parameter_refuses_negative_and_too_large():
    cfg = qelt.QELTObservabilityConfig()
    with pytest.raises(OverflowError):
        cfg.set_metrics_window_size_secs(-1)
    with pytest.raises(OverflowError):
        cfg.set_metrics_window_size_secs(2**64)
    with pytest.raises(TypeError):
        cfg.set_metrics_window_size_secs(1.0)
    with pytest.raises(TypeError):
        cfg.set_metrics_window_size_secs(True)
    cfg.set_metrics_window_size_secs(2**64 - 1)
    assert cfg.get_metrics_window_size_secs() == 2**64 - 1


class Real:
    """A real number of the caller's own, known by its __float__ alone."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


NAMED = "^argument 'value': "


@pytest.mark.parametrize("value, expected", [
    (1.25, 1.25), (3, 3.0), (fractions.Fraction(1, 4), 0.25), (decimal.Decimal("2.5"), 2.5),
    (decimal.Decimal("-Infinity"), -math.inf), (Real(-7.5), -7.5),
    (True, (TypeError, NAMED)), ("1.5", (TypeError, NAMED)), (b"1.5", (TypeError, NAMED)),
    (1j, (TypeError, NAMED)), (None, (TypeError, NAMED)),
    (fractions.Fraction(10**400), (OverflowError, NAMED)), (2**1100, (OverflowError, NAMED)),
    # The number's own __float__ fails: its error travels.
    (decimal.Decimal("sNaN"), (ValueError, "signaling NaN")), (Real("1.5"), (TypeError, "returned non-float")),
])
def test_float_parameter_takes_any_real_number(value, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            Probe.echo_float(value)
    else:
        got = Probe.echo_float(value)
        assert type(got) is float and got == expected


def test_real_numbers_reach_float_fields():
    half, two = fractions.Fraction(1, 2), decimal.Decimal("2.5")
    policy = qelt.QELTRetryPolicy.py_new_with_values(1, 1, 1, two)
    assert policy.backoff_multiplier == 2.5
    policy.backoff_multiplier = half
    assert policy.backoff_multiplier == 0.5
    with pytest.raises(TypeError, match="^argument 'backoff_multiplier': expected float, got str$"):
        policy.backoff_multiplier = "3"
    assert policy.backoff_multiplier == 0.5  # a refused value is not stored
    weights = qelt.QELTResourceWeights(half, two, Real(4.0), 1)
    assert (weights.compute_weight(), weights.memory_weight(), weights.storage_weight(),
            weights.bandwidth_weight()) == (0.5, 2.5, 4.0, 1.0)
    stats = qelt.QELTCacheStats()
    stats.avg_hit_rate = fractions.Fraction(3, 4)
    assert stats.avg_hit_rate == 0.75


@pytest.mark.parametrize("data", [b"ab", bytearray(b"ab"), [1, 2], (1, 2)])
def test_bytes_like_accepts_bytes_bytearray_and_int_sequences(data):
    refs = sys.getrefcount(data)
    for _ in range(100):
        assert type(qelt.QELTMethodCall("m", data)) is qelt.QELTMethodCall
    # The conversion holds no reference to the argument once the call is made.
    assert sys.getrefcount(data) == refs


def test_bytes_like_refuses_str():
    with pytest.raises(TypeError, match="^argument 'params': "):
        qelt.QELTMethodCall("m", "ab")


def test_property_cannot_be_deleted():
    module = qelt.QELTPythonServiceModule("m")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del module.priority


def test_text_signatures_and_inspect_agree():
    cls = qelt.QELTTracer
    assert cls.__text_signature__ == "(sampling_rate)"
    assert str(inspect.signature(cls)) == "(sampling_rate)"
    assert cls.start_trace.__text_signature__ == "($self, name)"
    assert str(inspect.signature(cls.start_trace)) == "(self, /, name)"
    assert str(inspect.signature(cls(1.0).start_trace)) == "(name)"
    static = qelt.QELTError.from_str
    assert static.__text_signature__ == "(message)"
    assert str(inspect.signature(static)) == "(message)"


def test_keyword_and_arity_errors():
    tracer = qelt.QELTTracer(sampling_rate=1.0)
    with pytest.raises(TypeError, match="missing required argument 'name'"):
        tracer.start_trace()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nam'"):
        tracer.start_trace(nam="x")
    with pytest.raises(TypeError, match="multiple values for argument 'name'"):
        tracer.start_trace("x", name="y")
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        tracer.start_trace("x", "y")


def test_enumeration_class():
    E = qelt.QELTMetricType
    with pytest.raises(TypeError):
        E()
    assert repr(E.Counter) == "QELTMetricType.Counter"
    assert [int(m) for m in (E.Counter, E.Gauge, E.Histogram, E.Summary)] == [0, 1, 2, 3]
    assert E.Counter is E.Counter
    assert E.Counter != E.Gauge
    with pytest.raises(TypeError):
        E.Counter = 5
    with pytest.raises(TypeError):

        class Sub(E):
            pass


def test_classes_are_final_and_have_no_instance_dict():
    with pytest.raises(TypeError):

        class Sub(qelt.QELTTracer):
            pass

    tracer = qelt.QELTTracer(1.0)
    with pytest.raises(AttributeError):
        tracer.anything = 1



def test_enumeration_is_not_an_index():
    level = qelt.QELTLogLevel.Warn
    assert int(level) == 2
    with pytest.raises(TypeError):
        operator.index(level)
    with pytest.raises(TypeError):
        [10, 20, 30, 40][level]
    assert int(Color.Blue) == 2
    with pytest.raises(TypeError):
        operator.index(Color.Blue)


class RaisingCompare(int):
    """An int whose comparisons raise: a conversion must not run them, nor leave their error set."""

    def __lt__(self, other):
        raise ZeroDivisionError("compared")

    __gt__ = __le__ = __ge__ = __lt__


def test_unsigned_argument_ignores_the_subclass_comparisons():
    cfg = qelt.QELTObservabilityConfig()
    cfg.set_metrics_window_size_secs(RaisingCompare(5))
    assert cfg.get_metrics_window_size_secs() == 5
    with pytest.raises(OverflowError, match="^argument 'metrics_window_size_secs': can't convert negative"):
        cfg.set_metrics_window_size_secs(RaisingCompare(-1))
    assert Probe.echo_uint(RaisingCompare(2**64 - 1)) == 2**64 - 1
    with pytest.raises(OverflowError, match="too large"):
        Probe.echo_uint(RaisingCompare(2**64))
    with pytest.raises(OverflowError, match="^argument 'value': can't convert negative"):
        Probe.echo_uint(RaisingCompare(-(2**70)))
    with pytest.raises(OverflowError, match="maximum 255"):
        Probe.echo_u8(RaisingCompare(256))
    with pytest.raises(OverflowError):
        io_error_item(RaisingCompare(-1))


def io_error_item(index):
    return qelt.QELTError.io("x")[index]


# ---------------------------------------------------------------- member functions and fields


def test_stray_cpp_exceptions_become_runtime_errors():
    with pytest.raises(ValueError, match="^boom$"):
        Probe.fail("boom")
    with pytest.raises(RuntimeError, match="^disk on fire$"):
        Probe.throw_std("disk on fire")
    with pytest.raises(RuntimeError, match="^internal error$"):
        Probe.throw_other()
    # From a body without the interpreter lock: the lock is back when it arrives.
    with pytest.raises(RuntimeError, match="^no reply$"):
        Probe.throw_without_gil("no reply")
    with pytest.raises(RuntimeError, match="^no reply$"):
        Probe.throw_without_gil_interruptible("no reply")
    assert Probe.echo_int(5) == 5  # nothing left set


def test_member_functions_and_fields_bind_directly():
    p = Point(3.0, 4.0)
    assert p.norm2() == 25.0
    p.scale(factor=2.0)
    assert (p.x, p.y, p.get_x()) == (6.0, 8.0, 6.0)
    p.x = 1.5
    p.set_y(2.5)
    assert (p.x, p.y) == (1.5, 2.5)
    with pytest.raises(AttributeError):
        p.y = 1.0
    with pytest.raises(TypeError, match="^argument 'x': expected float"):
        p.x = "1"
    p.label = "home"
    assert p.label == "home"
    with pytest.raises(TypeError, match="^argument 'label': expected str"):
        p.label = 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del p.x


def test_method_names_come_from_the_text_signature():
    assert Point.scale.__name__ == "scale"
    assert Point.scale.__text_signature__ == "($self, factor)"
    assert str(inspect.signature(Point.set_y)) == "(self, /, y)"
    assert qelt.QELTConfig.get_usize.__name__ == "get_usize"
    with pytest.raises(TypeError, match=r"^scale\(\) missing required argument 'factor'"):
        Point(1.0, 1.0).scale()


def test_a_function_bound_twice_is_refused():
    with pytest.raises(SystemError, match="already bound as Twice.one"):
        Probe.bind_twice()


def test_methods_sharing_a_body_report_their_own_names():
    builder = qelt.QELTAppBuilder()
    with pytest.raises(TypeError, match=r"^with_python_module\(\) missing"):
        builder.with_python_module()
    with pytest.raises(TypeError, match=r"^with_qel_module\(\) missing"):
        builder.with_qel_module()


# ---------------------------------------------------------------- conversions


def test_strict_bytes_accept_bytes_only():
    assert Probe.echo_bytes_only(b"a\x00b") == b"a\x00b"
    for value, kind in [(bytearray(b"ab"), "bytearray"), ("ab", "str"), ([1, 2], "list"), (memoryview(b"a"), "memoryview")]:
        with pytest.raises(TypeError, match=f"^argument 'value': expected bytes, got {kind}$"):
            Probe.echo_bytes_only(value)
    assert Probe.echo_bytes(bytearray(b"ab")) == b"ab"


@pytest.mark.parametrize("call, message", [
    (lambda: Probe.echo_point(Color.Red), "argument 'value': expected Point, got Color"),
    (lambda: Probe.echo_color(Point(1.0, 2.0)), "argument 'value': expected Color, got Point"),
    (lambda: qelt.QELTError.CircularDependency(qelt.QELTConfig()),
     "argument 'modules': expected a sequence (list or tuple), got QELTConfig"),
    (lambda: qelt.QELTCacheModule(qelt.QELTConfig()), "argument 'config': expected QELTCacheConfig, got QELTConfig"),
    # Other modules' types keep the names the interpreter gives them.
    (lambda: Probe.echo_str(decimal.Decimal(1)), "argument 'value': expected str, got decimal.Decimal"),
    (lambda: Probe.echo_float(collections.OrderedDict()), "argument 'value': expected float, got collections.OrderedDict"),
])
def test_argument_errors_name_classes_by_their_own_names(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_classes_belong_to_the_module_that_made_them():
    for cls in (Probe, Point, Color):
        assert (cls.__module__, cls.__qualname__) == ("_qelt_toolkit_probe", cls.__name__)
        assert getattr(probe_module, cls.__name__) is cls
    assert repr(Point) == "<class '_qelt_toolkit_probe.Point'>"
    assert repr(Color.Green) == "Color.Green"


def test_text_and_path_conversions():
    assert Probe.echo_view("caf\u00e9") == "caf\u00e9"
    assert Probe.echo_path("a/b") == "a/b"
    for call in (Probe.echo_str, Probe.echo_view, Probe.echo_path):
        with pytest.raises(TypeError, match="^argument 'value': expected str, got bytes"):
            call(b"a")
        with pytest.raises(ValueError, match="lone surrogate"):
            call("\ud800")


# ---------------------------------------------------------------- reference counts

tracer = qelt.QELTTracer(1.0)
config = qelt.QELTConfig()
config.set("a.b", "1")

REFCOUNT_CASES = {
    "str": (Probe.echo_str, ("caf\u00e9 text",)),
    "str_view": (Probe.echo_view, ("a view",)),
    "bytes": (Probe.echo_bytes, (b"\x00\x01payload",)),
    "bytes_from_list": (Probe.echo_bytes, ([1, 2, 3],)),
    "int": (Probe.echo_int, (12345678901,)),
    "unsigned": (Probe.echo_uint, (2**64 - 1,)),
    "float": (Probe.echo_float, (1.25,)),
    "optional_none": (Probe.echo_optional, (None,)),
    "optional_value": (Probe.echo_optional, (7,)),
    "list": (Probe.echo_list, (["a", "b", "c"],)),
    "dict": (Probe.echo_dict, ({"a": 1, "b": 2},)),
    "bound_class": (Probe.echo_point, (Point(1.0, 2.0),)),
    "enumeration": (Probe.echo_color, (Color.Green,)),
    "variant": (lambda text: qelt.QELTError.ModuleInitFailed(text, text).reason, ("why",)),
    "variant_result": (qelt.QELTError.io, ("disk",)),
    "config_get": (config.get, ("a.b",)),
    "config_keys": (config.keys, ()),
    "span_event": (lambda attrs: tracer.span_add_event("none", "e", attrs), ({"k": "v"},)),
    "raised_value_error": (Probe.fail, ("boom",)),
    "raised_type_error": (Probe.echo_str, (b"bytes",)),
}


def _call_many(call, args, times):
    for _ in range(times):
        try:
            call(*args)
        except (ValueError, TypeError, RuntimeError):
            pass


@pytest.mark.parametrize("name", sorted(REFCOUNT_CASES))
def test_conversions_leak_nothing(name):
    call, args = REFCOUNT_CASES[name]
    times = 2000
    _call_many(call, args, 200)  # warm caches and free lists
    gc.collect()
    refs_before = [sys.getrefcount(a) for a in args]
    blocks_before = sys.getallocatedblocks()
    _call_many(call, args, times)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks_before
    assert [sys.getrefcount(a) for a in args] == refs_before
    assert grown < times // 10, f"{grown} blocks still allocated after {times} calls"


# ---------------------------------------------------------------- waits without the interpreter lock


def _when_waiting(action):
    """Starts a thread that calls `action` once the probe reports a wait in
    progress. It can see one only while the waiting thread has released the
    interpreter lock; `stop` ends it if it never does."""
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if Probe.waiting():
                action()
                return
            time.sleep(0.001)

    thread = threading.Thread(target=watch)
    thread.start()
    return thread, stop


@pytest.mark.parametrize("wait", [lambda: Probe.sleep_ms(300), lambda: Probe.wait_ms(300)], ids=["bounded", "interruptible"])
def test_other_threads_run_during_a_wait(wait):
    seen = threading.Event()
    watcher, stop = _when_waiting(seen.set)
    lengths = []
    try:
        # Until the watcher has run in the middle of one; a lock held for the
        # whole wait would keep it out of every one (the bound is a hang check).
        for _ in range(100):
            start = time.monotonic()
            wait()
            lengths.append(time.monotonic() - start)
            if seen.is_set():
                break
    finally:
        stop.set()
        watcher.join()
    assert seen.is_set()
    assert min(lengths) >= 0.3  # the waits lasted as asked


def test_condition_wait_in_slices_sees_its_event_and_its_deadline():
    Probe.reset_event()
    # Set while the wait is under way, so the wait itself must notice it.
    setter, stop = _when_waiting(Probe.set_event)
    try:
        assert Probe.wait_event(timeout_ms=60_000) is True
    finally:
        stop.set()
        setter.join()
    Probe.reset_event()
    assert Probe.wait_event(50) is False


SIGINT_SNIPPET = """
import os, signal, sys, threading, time
sys.path.insert(0, {probe_dir!r})
from _qelt_toolkit_probe import Probe

# Python's own handler, whatever the child inherited: started in the
# background of a shell script, a process finds SIGINT ignored and Python
# then installs no handler at all.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt():
    # Once the call waits: a signal before it would test the interpreter, not the wait.
    while not Probe.waiting():
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)

start = time.monotonic()
threading.Thread(target=interrupt, daemon=True).start()
try:
    {call}
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt", round(time.monotonic() - start, 3))
"""


@pytest.mark.parametrize("call", ["Probe.wait_ms(60_000)", "Probe.wait_event(60_000)"])
def test_ctrl_c_interrupts_a_long_wait(run_python, call):
    out = run_python(SIGINT_SNIPPET.format(probe_dir=str(PROBE_DIR), call=call)).stdout.split()
    assert out[0] == "KeyboardInterrupt"
    assert float(out[1]) < 10.0  # the wait asked for a minute
