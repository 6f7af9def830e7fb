import pytest

from qelt import QELTMethodCall, QELTMethodResponse, QELTModuleClient, QELTModuleEndpoint, QELTModuleRPC


def test_endpoint():
    e = QELTModuleEndpoint("auth")
    assert e.get_module_name() == "auth"
    assert e.list_methods() == []
    assert e.list_methods() is not e.list_methods()
    with pytest.raises(TypeError, match="module_name"):
        QELTModuleEndpoint(b"auth")


@pytest.mark.parametrize("params", [b"", bytearray(b"\x00\xff"), [1, 2], (0, 255)])
def test_method_call_accepts_byte_data(params):
    original = type(params)(params)
    for call in (QELTMethodCall("m", params), QELTMethodCall(method_name="m", params=params)):
        assert type(call) is QELTMethodCall
    assert params == original  # read, never changed


@pytest.mark.parametrize("params,exc", [("text", TypeError), ([300], ValueError), ([-1], ValueError), ([1.0], TypeError), (None, TypeError)])
def test_method_call_refuses_other_data(params, exc):
    with pytest.raises(exc, match="params"):
        QELTMethodCall("m", params)


def test_records_without_constructor_or_properties():
    for cls in (QELTModuleRPC, QELTModuleClient):
        with pytest.raises(TypeError):
            cls()
    r = QELTMethodResponse()
    assert not [n for n in dir(r) if not n.startswith("__")]
    with pytest.raises(TypeError):
        QELTMethodCall("m")
    with pytest.raises(TypeError, match="method_name"):
        QELTMethodCall(1, b"")
