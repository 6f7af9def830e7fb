import inspect
import json
import time

import pytest

import qelt
from conftest import assert_enum_members

CLASSES = ["QELTProtocolManager", "QELTProtocolType", "QELTProtocolConfig", "QELTProtocolStatus", "QELTProtocolStats",
           "QELTConnectionState", "QELTConnectionStats", "QELTProtocolHealth", "QELTFrame", "QELTFrameHeader",
           "QELTFrameType", "QELTConnectionInfo", "QELTMessageFlags", "QELTSecurityLevel"]

ENUMS = {
    "QELTFrameType": ("Frame type enumeration", ["Data", "Control", "Heartbeat", "Ack", "Error"]),
    "QELTProtocolType": ("Protocol type enumeration", ["Global", "Private"]),
    "QELTSecurityLevel": ("Security level", ["None", "Standard", "High", "Military"]),
    "QELTProtocolHealth": ("Protocol health status", ["Healthy", "Degraded", "Unhealthy", "Unknown"]),
    "QELTProtocolStatus": ("Protocol status", ["Inactive", "Initializing", "Ready", "Error"]),
    "QELTConnectionState": ("Connection state", ["Disconnected", "Connecting", "Connected", "Disconnecting"]),
}

RECORDS = {
    "QELTProtocolConfig": "Protocol configuration",
    "QELTProtocolStats": "Protocol statistics",
    "QELTConnectionStats": "Connection statistics",
    "QELTFrame": "Protocol frame",
    "QELTFrameHeader": "Frame header",
    "QELTConnectionInfo": "Connection information",
    "QELTMessageFlags": "Message flags for protocol messages",
}

SENT = b"Message sent successfully"
KEYS = ["success", "sequence_number", "target_id", "response_data", "timestamp"]

TARGETS = ['a"b', "a\\b", "\x00\x01\x1f\x7f", "\b\f\n\r\t", "é", "😀", "", "ü" * 3000 + "x" * 4000]


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def test_placement():
    start = qelt.__all__.index("QELTProtocolManager")
    assert qelt.__all__[start:start + len(CLASSES)] == CLASSES
    assert qelt.protocol.__all__ == CLASSES
    for name in CLASSES:
        assert getattr(qelt, name) is getattr(qelt.protocol, name)


@pytest.mark.parametrize("name", list(RECORDS))
def test_records_are_bare(name):
    cls = getattr(qelt.protocol, name)
    assert cls.__doc__ == RECORDS[name]
    assert not [n for n in vars(cls) if not n.startswith("__")]
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("name", list(ENUMS))
def test_enumerations(name):
    cls = getattr(qelt, name)
    doc, members = ENUMS[name]
    assert cls.__doc__ == doc
    assert [n for n in vars(cls) if n in members] == members
    assert_enum_members(cls, members)
    with pytest.raises(TypeError):
        cls()


def test_security_level_member_named_none():
    member = getattr(qelt.QELTSecurityLevel, "None")
    assert int(member) == 0
    assert repr(member) == "QELTSecurityLevel.None"


def test_manager_docstrings_and_signatures():
    m = qelt.QELTProtocolManager
    assert m.__doc__ == "Protocol manager"
    assert str(inspect.signature(m)) == "()"
    rows = [
        ("initialize", "(config)", "Initialize manager"),
        ("send_message", "(target, data)", "Send message (sync version for Python)"),
        ("send_message_with_flags", "(target, data, _flags)", "Send message with flags (sync version for Python)"),
        ("get_connection_info", "(connection_id)", "Get connection info (sync version for Python)"),
        ("close_connection", "(connection_id)", "Close connection (sync version for Python)"),
    ]
    mgr = m()
    for name, sig, doc in rows:
        assert getattr(m, name).__doc__ == doc
        assert str(inspect.signature(getattr(mgr, name))) == sig
    members = [n for n in vars(m) if not n.startswith("__")]
    assert [n for n in members if n not in ("stats", "default_protocol")] == [r[0] for r in rows]
    assert sorted(members) == sorted(["stats", "default_protocol"] + [r[0] for r in rows])
    assert m.stats.__doc__ is None and m.default_protocol.__doc__ is None


@pytest.mark.parametrize("target", TARGETS, ids=range(len(TARGETS)))
def test_response_matches_python_json(target):
    mgr = qelt.QELTProtocolManager()
    before = time.time_ns() // 1_000_000
    raw = mgr.send_message(target, b"payload")
    after = time.time_ns() // 1_000_000
    assert type(raw) is bytes
    r = json.loads(raw)
    assert list(r) == KEYS
    assert raw == compact(r)
    assert r["success"] is True
    assert r["target_id"] == target
    assert bytes(r["response_data"]) == SENT
    assert before <= r["timestamp"] <= after


def test_sequence_numbers_per_manager():
    a, b = qelt.QELTProtocolManager(), qelt.QELTProtocolManager()
    assert [json.loads(a.send_message("t", b"x"))["sequence_number"] for _ in range(3)] == [0, 1, 2]
    assert json.loads(b.send_message("t", b"x"))["sequence_number"] == 0
    assert json.loads(a.send_message("t", b"x"))["sequence_number"] == 3


@pytest.mark.parametrize("data", [b"", b"\x00\xff" * 40_000])
def test_any_bytes_succeed(data):
    r = json.loads(qelt.QELTProtocolManager().send_message("t", data))
    assert r["success"] is True
    assert bytes(r["response_data"]) == SENT


@pytest.mark.parametrize("data", ["text", bytearray(b"x"), [1, 2], memoryview(b"x"), None])
def test_data_must_be_bytes(data):
    mgr = qelt.QELTProtocolManager()
    with pytest.raises(TypeError, match="argument 'data': expected bytes"):
        mgr.send_message("t", data)
    # The refused call drew no number.
    assert json.loads(mgr.send_message("t", b""))["sequence_number"] == 0


def test_target_must_be_str():
    with pytest.raises(TypeError, match="argument 'target'"):
        qelt.QELTProtocolManager().send_message(b"t", b"")


def test_config_and_flags_cannot_be_given():
    mgr = qelt.QELTProtocolManager()
    for value in [None, 0, qelt.QELTProtocolType.Private, mgr.stats]:
        with pytest.raises(TypeError, match="argument 'config'"):
            mgr.initialize(value)
        with pytest.raises(TypeError, match="argument '_flags'"):
            mgr.send_message_with_flags("t", b"x", value)
    assert int(mgr.default_protocol) == 0
    # Conversion fails before anything is sent.
    assert json.loads(mgr.send_message("t", b""))["sequence_number"] == 0


def test_connections_are_empty():
    mgr = qelt.QELTProtocolManager()
    assert mgr.get_connection_info("c1") is None
    assert mgr.close_connection("c1") is False
    assert mgr.get_connection_info("") is None


def test_properties_are_read_only_and_new_each_read():
    mgr = qelt.QELTProtocolManager()
    p = mgr.default_protocol
    assert type(p) is qelt.QELTProtocolType
    assert int(p) == 0
    assert p is not mgr.default_protocol
    assert p is not qelt.QELTProtocolType.Global
    s = mgr.stats
    assert type(s) is qelt.QELTProtocolStats
    assert s is not mgr.stats
    for name in ["stats", "default_protocol"]:
        with pytest.raises(AttributeError):
            setattr(mgr, name, None)
