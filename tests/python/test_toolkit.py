"""The binding rules every class follows, each shown once on a real class."""
import inspect

import pytest

import qelt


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


@pytest.mark.parametrize("data", [b"ab", bytearray(b"ab"), [1, 2], (1, 2)])
def test_bytes_like_accepts_bytes_bytearray_and_int_sequences(data):
    qelt.QELTMethodCall("m", data)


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

