import pickle

import pytest

import qelt
from qelt import QELTError

KINDS = [
    ("Io", ["_0"]), ("Serde", ["_0"]), ("Config", ["_0"]), ("Hook", ["_0"]), ("Prometheus", ["_0"]),
    ("ServiceMesh", ["_0"]), ("InvalidState", ["_0"]), ("InvalidInput", ["_0"]), ("SecurityViolation", ["_0"]),
    ("DeviceNotFound", ["device_id"]), ("DeviceAllocationFailed", ["device_id", "reason"]),
    ("AllocationNotFound", ["allocation_id"]), ("ModuleNotFound", ["module_name"]),
    ("ModuleInitFailed", ["module_name", "reason"]), ("ModuleStartFailed", ["module_name", "reason"]),
    ("ModuleShutdownFailed", ["module_name", "reason"]), ("CircularDependency", ["modules"]),
    ("MissingDependency", ["module_name", "dependency"]), ("Other", ["_0"]), ("ExternalError", ["_0"]),
    ("PoolError", ["_0"]), ("DeviceError", ["_0"]), ("RedisError", ["_0"]), ("HttpClientError", ["_0"]),
    ("TomlError", ["_0"]), ("YamlError", ["_0"]), ("Queue", ["_0"]),
]

PREDICATES = [
    "is_io", "is_serde", "is_config", "is_hook", "is_prometheus", "is_service_mesh", "is_invalid_state",
    "is_invalid_input", "is_security_violation", "is_device_not_found", "is_device_allocation_failed",
    "is_allocation_not_found", "is_module_not_found", "is_module_init_failed", "is_module_start_failed",
    "is_module_shutdown_failed", "is_circular_dependency", "is_missing_dependency", "is_other",
    "is_external_error", "is_pool_error", "is_device_error", "is_redis_error", "is_http_client_error",
    "is_toml_error", "is_yaml_error", "is_queue",
]


def build(kind, fields):
    cls = getattr(QELTError, kind)
    if fields == ["modules"]:
        return cls(["a", "b"])
    return cls(*[f"{f}-value" for f in fields])


def test_class_cannot_be_instantiated():
    with pytest.raises(TypeError):
        QELTError()


def test_factories_return_the_variant_class():
    e = QELTError.io("x")
    assert type(e) is QELTError.Io
    assert isinstance(e, QELTError)
    assert type(QELTError.io("y")) is type(e)
    assert str(QELTError.io("")) == "IO error: "
    other = QELTError.from_str("plain text")
    assert type(other) is QELTError.Other and str(other) == "plain text"
    assert str(QELTError.serde("s")) == "Serialization error: s"
    assert str(QELTError.config("c")) == "Configuration error: c"
    assert str(QELTError.hook("h")) == "Hook error: h"


@pytest.mark.parametrize("number,kind,fields", [(i, k, f) for i, (k, f) in enumerate(KINDS)])
def test_exactly_one_predicate_per_kind(number, kind, fields):
    e = build(kind, fields)
    assert type(e).__name__ == "QELTError_" + kind
    assert [getattr(e, p)() for p in PREDICATES] == [i == number for i in range(27)]
    assert type(e).__match_args__ == tuple(fields)
    assert type(e).__text_signature__ == "(" + ", ".join(fields) + ")"


def test_match_binds_fields_in_field_order():
    by_keyword = QELTError.ModuleInitFailed(reason="timeout", module_name="db")
    match by_keyword:
        case QELTError.ModuleInitFailed(name, why):
            assert (name, why) == ("db", "timeout")
        case _:
            pytest.fail("no match")
    match QELTError.io("disk"):
        case QELTError.Io(text):
            assert text == "disk"
        case _:
            pytest.fail("no match")


def test_fields_are_read_only_copies():
    e = QELTError.DeviceAllocationFailed("d1", "busy")
    assert str(e) == "Device allocation failed for d1: busy"
    with pytest.raises(AttributeError):
        e.device_id = "x"
    with pytest.raises(AttributeError):
        del e.reason
    c = QELTError.CircularDependency(["a", "b"])
    mods = c.modules
    mods.append("c")
    assert c.modules == ["a", "b"]
    assert c.modules is not c.modules
    assert str(c) == "Circular dependency detected: a -> b"
    assert str(QELTError.CircularDependency([])) == "Circular dependency detected: "
    assert str(QELTError.CircularDependency(("a",))) == "Circular dependency detected: a"


def test_tuple_behaviour_of_positional_kinds():
    e = QELTError.io("x")
    assert len(e) == 1
    assert e[0] == e._0 == list(e)[0] == "x"
    (only,) = e
    assert only == "x"
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        e[1]
    with pytest.raises(OverflowError):
        e[-1]
    with pytest.raises(TypeError, match="idx"):
        e["0"]
    named = QELTError.ModuleNotFound("m")
    with pytest.raises(TypeError):
        len(named)
    with pytest.raises(TypeError):
        named[0]


def test_text_forms():
    assert repr(QELTError.io("disk full")) == 'Io("disk full")'
    assert repr(QELTError.ModuleInitFailed("db", "timeout")) == 'ModuleInitFailed { module_name: "db", reason: "timeout" }'
    assert repr(QELTError.CircularDependency([])) == "CircularDependency { modules: [] }"
    tricky = 'a"b\\c\td\x1be\u0301 caf\u00e9 \u65e5\u672c'
    assert str(QELTError.from_str(tricky)) == tricky
    assert repr(QELTError.from_str(tricky)) == 'Other("a\\"b\\\\c\\td\\u{1b}e\\u{301} caf\u00e9 \u65e5\u672c")'


def test_no_equality_no_hash_identity():
    a, b = QELTError.io("x"), QELTError.io("x")
    assert a != b
    assert a == a
    assert hash(a) != hash(b)


@pytest.mark.parametrize(
    "call",
    [
        lambda: QELTError.io(b"x"),
        lambda: QELTError.Io(1),
        lambda: QELTError.CircularDependency("ab"),
        lambda: QELTError.CircularDependency(["a", 1]),
        lambda: QELTError.ModuleInitFailed("only-one"),
    ],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_variant_classes_live_only_on_the_base():
    assert not hasattr(qelt, "QELTError_Io")
    assert "QELTError_Io" not in dir(qelt)
    for kind, _ in KINDS:
        assert getattr(QELTError, kind).__mro__[1] is QELTError
    with pytest.raises(TypeError):
        QELTError.Io.extra = 1
    with pytest.raises(TypeError):

        class Sub(QELTError):  # noqa: F811
            pass

    with pytest.raises(TypeError):
        pickle.dumps(QELTError.io("x"))


def test_docs():
    assert QELTError.__doc__.startswith(
        "Core error type for QELT. Represents all possible errors that can occur in the library.\n\n"
    )
    assert QELTError.__text_signature__ is None
    assert QELTError.io.__doc__.startswith("Creates a new IO error.")
    assert QELTError.from_str.__text_signature__ == "(message)"
    assert QELTError.is_io.__text_signature__ == "($self)"
    assert QELTError.is_http_client_error.__doc__.startswith("Checks if this error is an HTTP client error.")


def test_variant_constructor_messages_name_the_class_and_its_parameters():
    with pytest.raises(TypeError, match=r"^QELTError_Io\(\) got an unexpected keyword argument 'text'$"):
        QELTError.Io(text="x")
    with pytest.raises(TypeError, match=r"^QELTError_MissingDependency\(\) missing required argument 'dependency'"):
        QELTError.MissingDependency("m")
    with pytest.raises(TypeError, match=r"^argument 'modules': "):
        QELTError.CircularDependency(None)
    e = QELTError.MissingDependency(dependency="d", module_name="m")
    assert (e.module_name, e.dependency, e.is_missing_dependency()) == ("m", "d", True)
