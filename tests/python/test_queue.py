import inspect
import re

import pytest

import qelt
from qelt import (
    QELTDeadLetterConfig,
    QELTQueueBackendType,
    QELTQueueConfig,
    QELTQueueMessage,
    QELTQueueStats,
    QELTRetryPolicy,
)
from conftest import assert_enum_members

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


# ---------------------------------------------------------------- messages


@pytest.mark.parametrize("payload", [b"hi", bytearray(b"hi"), [104, 105], (104, 105)])
def test_message_accepts_byte_data(payload):
    assert QELTQueueMessage(payload).get_payload_string() == "hi"
    assert QELTQueueMessage(payload=payload).get_payload_string() == "hi"


@pytest.mark.parametrize("payload", ["hi", 5, None, [104, "i"]])
def test_message_refuses_what_is_not_byte_data(payload):
    with pytest.raises(TypeError, match="payload"):
        QELTQueueMessage(payload)


def test_message_requires_its_payload():
    with pytest.raises(TypeError):
        QELTQueueMessage()


def test_payload_string_replaces_ill_formed_bytes():
    assert QELTQueueMessage(b"\xff").get_payload_string() == "\ufffd"
    assert QELTQueueMessage(b"a\xe2\x82b").get_payload_string() == "a\ufffdb"
    assert QELTQueueMessage(b"").get_payload_string() == ""


def test_message_from_text():
    m = QELTQueueMessage.py_new_with_string("é")
    assert m.get_payload_string() == "é"
    with pytest.raises(TypeError, match="payload"):
        QELTQueueMessage.py_new_with_string(b"x")


def test_message_ids_are_fresh_version_4_uuids():
    ids = {QELTQueueMessage(b"x").get_id() for _ in range(100)}
    assert len(ids) == 100
    for i in ids:
        assert len(i) == 36 and UUID4.match(i), i


def test_message_signatures():
    assert str(inspect.signature(QELTQueueMessage)) == "(payload)"
    assert str(inspect.signature(QELTQueueMessage.get_id)) == "(self, /)"
    assert str(inspect.signature(QELTQueueMessage.py_new_with_string)) == "(payload)"
    public = [a for a in dir(QELTQueueMessage(b"")) if not a.startswith("_")]
    assert sorted(public) == ["get_id", "get_payload_string", "py_new_with_string"]


def test_stats_builds_and_offers_nothing():
    s = QELTQueueStats("q")
    assert QELTQueueStats(queue_name="q") is not None
    assert [a for a in dir(s) if not a.startswith("_")] == []
    with pytest.raises(TypeError):
        QELTQueueStats()
    with pytest.raises(TypeError, match="queue_name"):
        QELTQueueStats(1)


# ---------------------------------------------------------------- configuration


def test_config_defaults_and_alternative_constructors():
    for c in (QELTQueueConfig(), QELTQueueConfig.py_new_with_memory_backend()):
        assert c.enabled is True
        assert int(c.backend_type) == 0
        assert c.connection_string.startswith("memory://")
        assert c.max_connections == 10
        assert c.message_max_size == 1048576
        assert c.consumer_timeout_ms == 30000
        assert c.producer_timeout_ms == 5000
    for text in ("", "not a url"):
        r = QELTQueueConfig.py_new_with_redis_backend(text)
        assert int(r.backend_type) == 3
        assert r.connection_string == text
        assert r.max_connections == 10 and r.producer_timeout_ms == 5000


def test_config_properties_round_trip_and_refuse_bad_values():
    c = QELTQueueConfig()
    c.max_connections = 2**32 - 1
    c.message_max_size = 2**64 - 1
    c.enabled = False
    c.connection_string = "redis://h:1"
    assert (c.max_connections, c.message_max_size, c.enabled, c.connection_string) == (
        2**32 - 1,
        2**64 - 1,
        False,
        "redis://h:1",
    )
    for name, value, exc in [
        ("max_connections", -1, OverflowError),
        ("max_connections", 2**32, OverflowError),
        ("consumer_timeout_ms", 2**64, OverflowError),
        ("max_connections", 1.0, TypeError),
        ("enabled", 1, TypeError),
        ("backend_type", 3, TypeError),
        ("connection_string", b"x", TypeError),
    ]:
        before = getattr(c, name)
        with pytest.raises(exc, match=name):
            setattr(c, name, value)
        after = getattr(c, name)
        assert int(after) == int(before) if name == "backend_type" else after == before
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.enabled


def test_backend_type_property_copies_the_member():
    c = QELTQueueConfig()
    c.backend_type = QELTQueueBackendType.Kafka
    got = c.backend_type
    assert int(got) == 2
    assert got is not QELTQueueBackendType.Kafka
    assert got != QELTQueueBackendType.Kafka
    assert c.backend_type is not got


def test_retry_policy():
    p = QELTRetryPolicy()
    assert (p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier) == (3, 1000, 60000, 2.0)
    v = QELTRetryPolicy.py_new_with_values(5, 10, 5, -1.0)
    assert (v.max_retries, v.initial_delay_ms, v.max_delay_ms, v.backoff_multiplier) == (5, 10, 5, -1.0)
    v.backoff_multiplier = 3
    assert v.backoff_multiplier == 3.0
    with pytest.raises(OverflowError):
        v.max_retries = 2**32
    with pytest.raises(TypeError, match="backoff_multiplier"):
        QELTRetryPolicy.py_new_with_values(1, 1, 1, "2")


def test_dead_letter_config():
    d = QELTDeadLetterConfig()
    assert (d.enabled, d.max_retry_count, d.dead_letter_queue_name, d.ttl_hours) == (False, 3, "dead_letter", 24)
    e = QELTDeadLetterConfig.py_new_enabled("graveyard", 48)
    assert (e.enabled, e.max_retry_count, e.dead_letter_queue_name, e.ttl_hours) == (True, 3, "graveyard", 48)
    with pytest.raises(TypeError, match="enabled"):
        e.enabled = 0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del e.ttl_hours


def test_records_take_no_constructor_arguments():
    for cls in (QELTQueueConfig, QELTRetryPolicy, QELTDeadLetterConfig):
        with pytest.raises(TypeError):
            cls(1)


# ---------------------------------------------------------------- backend type


def test_backend_type_members():
    names = ["Memory", "RabbitMQ", "Kafka", "Redis"]
    assert_enum_members(QELTQueueBackendType, names)
    for name in names:
        assert str(getattr(QELTQueueBackendType, name)) == f"QELTQueueBackendType.{name}"
    with pytest.raises(TypeError):
        QELTQueueBackendType()


@pytest.mark.parametrize(
    "text, value",
    [
        ("memory", 0),
        ("RabbitMQ", 1),
        ("KAFKA", 2),
        ("\u212aafka", 2),  # KELVIN SIGN lower-cases to k
        ("Redis", 3),
        (" redis", 0),
        ("amqp", 0),
        ("", 0),
    ],
)
def test_backend_type_from_string(text, value):
    got = QELTQueueBackendType.from_string(text)
    assert type(got) is QELTQueueBackendType
    assert int(got) == value


def test_from_string_returns_a_new_object():
    got = QELTQueueBackendType.from_string("redis")
    assert got is not QELTQueueBackendType.Redis
    assert {QELTQueueBackendType.Redis: 1}.get(got) is None
    with pytest.raises(TypeError, match="'s'"):
        QELTQueueBackendType.from_string(3)


def test_queue_classes_in_the_submodule():
    for name in ("QELTQueueMessage", "QELTQueueStats", "QELTQueueConfig", "QELTQueueBackendType",
                 "QELTRetryPolicy", "QELTDeadLetterConfig"):
        assert getattr(qelt.queue, name) is getattr(qelt, name)


# ---------------------------------------------------------------- manager and module


def test_manager_and_module_in_the_submodule():
    for name in ("QELTQueueManager", "QELTQueueModule"):
        assert getattr(qelt.queue, name) is getattr(qelt, name)


def test_module_builds_without_arguments():
    module = qelt.QELTQueueModule()
    assert type(module) is qelt.QELTQueueModule
    assert str(inspect.signature(qelt.QELTQueueModule)) == "()"
    assert not [n for n in dir(module) if not n.startswith("__")]  # its manager is not reachable
    with pytest.raises(TypeError):
        qelt.QELTQueueModule(1)
    with pytest.raises(TypeError):
        qelt.QELTQueueModule(config=None)


def test_manager_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        qelt.QELTQueueManager()


def test_manager_method_signatures():
    M = qelt.QELTQueueManager
    assert [n for n in ("create_queue", "get_queue", "list_queues", "delete_queue") if hasattr(M, n)] == [
        "create_queue", "get_queue", "list_queues", "delete_queue"]
    assert str(inspect.signature(M.create_queue)) == "(self, /, name)"
    assert str(inspect.signature(M.get_queue)) == "(self, /, name)"
    assert str(inspect.signature(M.list_queues)) == "(self, /)"
    assert str(inspect.signature(M.delete_queue)) == "(self, /, name)"
