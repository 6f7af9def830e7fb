import base64
import hashlib
import hmac
import inspect
import json
import time

import jwt
import pytest

import qelt
from qelt import (
    JWTRevocationList,
    QELTAuthConfig,
    QELTAuthModule,
    QELTJWTManager,
    QELTOAuthManager,
    QELTOAuthToken,
    QELTOAuthUserInfo,
    QELTPermission,
    QELTPermissionManager,
    QELTRole,
    QELTSessionManager,
)

SECRET = "test-secret-\u00e9\u2713"
U64_MAX = 2**64 - 1
NO_HTTP = "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality."


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign(header, payload, secret=SECRET):
    """A compact HS256 token over the given header and payload bytes (or objects)."""
    if not isinstance(header, bytes):
        header = json.dumps(header, separators=(",", ":")).encode()
    if not isinstance(payload, bytes):
        payload = json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode()
    signing_input = b64(header) + "." + b64(payload)
    sig = hmac.new(secret.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64(sig)


def claims(**over):
    now = int(time.time())
    c = {"sub": "alice", "exp": now + 600, "iat": now, "roles": ["admin"], "permissions": ["read:profile"]}
    c.update(over)
    return c


@pytest.fixture
def module():
    return QELTAuthModule(QELTAuthConfig.py_new_with_secret(SECRET, 3600))


# ---- issuing


@pytest.mark.parametrize(
    "subject,roles,permissions",
    [
        ("alice", ["admin", "user", "admin"], ["read:profile", "write:all"]),
        ("", [], []),
        ('q"uo\\te/\x01\n\t\x7f', ["r\u00f4le"], ["\u2713"]),
        ("\U0001f600 \u00e9t\u00e9", [""], ["a", "a"]),
    ],
)
def test_token_bytes_match_a_reference_and_pyjwt_reads_them(module, subject, roles, permissions):
    before = int(time.time())
    token = module.generate_test_token(subject, roles, permissions)
    after = int(time.time())
    header_b64, payload_b64, _ = token.split(".")
    assert unb64(header_b64) == b'{"typ":"JWT","alg":"HS256"}'
    pairs = json.loads(unb64(payload_b64), object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == ["sub", "exp", "iat", "roles", "permissions"]
    iat = dict(pairs)["iat"]
    assert before <= iat <= after
    expected = {"sub": subject, "exp": iat + 3600, "iat": iat, "roles": roles, "permissions": permissions}
    assert token == sign({"typ": "JWT", "alg": "HS256"}, expected)
    assert jwt.decode(token, SECRET, algorithms=["HS256"], leeway=60) == expected
    assert module.validate_jwt_token(token) is True


def test_token_validates_on_any_module_with_the_same_secret(module):
    token = module.generate_test_token("bob", ["user"], [])
    other = QELTAuthModule(QELTAuthConfig.py_new_with_secret(SECRET, 5))
    stranger = QELTAuthModule(QELTAuthConfig.py_new_with_secret(SECRET + "x", 3600))
    assert other.validate_jwt_token(token) is True
    assert stranger.validate_jwt_token(token) is False


def test_zero_lifetime_token_is_valid_right_after_issue():
    m = QELTAuthModule(QELTAuthConfig.py_new_with_secret("k", 0))
    token = m.generate_test_token("s", [], [])
    payload = json.loads(unb64(token.split(".")[1]))
    assert payload["exp"] == payload["iat"]
    assert m.validate_jwt_token(token) is True
    assert m.jwt_expiry_secs == 0


def test_huge_lifetime_saturates_instead_of_wrapping():
    m = QELTAuthModule(QELTAuthConfig.py_new_with_secret("k", U64_MAX))
    token = m.generate_test_token("s", [], [])
    assert json.loads(unb64(token.split(".")[1]))["exp"] == U64_MAX
    assert m.validate_jwt_token(token) is True


# ---- checking


def test_pyjwt_tokens_with_the_five_claims_validate(module):
    for c in [claims(), claims(roles=[], permissions=[], sub=""), claims(aud="x", iss="y", jti="z")]:
        assert module.validate_jwt_token(jwt.encode(c, SECRET, algorithm="HS256")) is True


def test_expiry_leeway(module):
    now = int(time.time())
    assert module.validate_jwt_token(sign({"alg": "HS256"}, claims(exp=now - 30))) is True
    assert module.validate_jwt_token(sign({"alg": "HS256"}, claims(exp=now - 120))) is False


def test_not_before(module):
    now = int(time.time())
    assert module.validate_jwt_token(sign({"alg": "HS256"}, claims(nbf=now - 10))) is True
    assert module.validate_jwt_token(sign({"alg": "HS256"}, claims(nbf=now + 30))) is True
    assert module.validate_jwt_token(sign({"alg": "HS256"}, claims(nbf=now + 3600))) is False
    assert module.validate_jwt_token(sign({"alg": "HS256"}, claims(nbf=now + 3600.5))) is False
    assert module.validate_jwt_token(jwt.encode(claims(nbf=now + 3600), SECRET, algorithm="HS256")) is False
    body = json.dumps(claims(), separators=(",", ":"))
    assert module.validate_jwt_token(sign({"alg": "HS256"}, (body[:-1] + ',"nbf":1e400}').encode())) is False
    assert module.validate_jwt_token(sign({"alg": "HS256"}, (body[:-1] + ',"nbf":"later"}').encode())) is True


def _bad_tokens():
    good = sign({"typ": "JWT", "alg": "HS256"}, claims())
    h, p, s = good.split(".")
    flipped = bytearray(unb64(s))
    flipped[5] ^= 0x01
    payload = json.dumps(claims()).encode()
    body = json.dumps(claims(), separators=(",", ":"))
    yield "wrong secret", jwt.encode(claims(), SECRET + "!", algorithm="HS256")
    yield "HS384", jwt.encode(claims(), SECRET, algorithm="HS384")
    yield "HS512", jwt.encode(claims(), SECRET, algorithm="HS512")
    yield "none", b64(b'{"alg":"none","typ":"JWT"}') + "." + b64(payload) + "."
    yield "none signed", sign({"alg": "none"}, claims())
    yield "no alg", sign({"typ": "JWT"}, claims())
    yield "flipped signature bit", h + "." + p + "." + b64(bytes(flipped))
    yield "flipped payload", h + "." + b64(payload.replace(b"alice", b"alicf")) + "." + s
    for missing in ["sub", "exp", "iat", "roles", "permissions"]:
        c2 = claims()
        del c2[missing]
        yield "missing " + missing, sign({"alg": "HS256"}, c2)
    yield "string exp", sign({"alg": "HS256"}, claims(exp=str(int(time.time()) + 600)))
    yield "float exp", sign({"alg": "HS256"}, claims(exp=time.time() + 600))
    yield "string in roles", sign({"alg": "HS256"}, claims(roles=["a", 1]))
    yield "duplicate payload key", sign({"alg": "HS256"}, ('{"sub":"x",' + body[1:]).encode())
    yield "duplicate header key", sign(b'{"alg":"HS256","alg":"HS256"}', claims())
    yield "payload not an object", sign({"alg": "HS256"}, b"[1]")
    yield "trailing payload content", sign({"alg": "HS256"}, (body + "{}").encode())
    yield "deep payload", sign({"alg": "HS256"}, (body[:-1] + ',"x":' + "[" * 500 + "]" * 500 + "}").encode())
    yield "padded signature", good + "="
    yield "padded header", h + "=." + p + "." + s
    yield "plus in signature", h + "." + p + ".+" + s[1:]
    yield "slash in signature", h + "." + p + "./" + s[1:]
    yield "empty", ""
    yield "no dots", "abcdef"
    yield "two parts", h + "." + p
    yield "four parts", good + "." + s
    yield "empty parts", ".."
    yield "non-ascii", good + "\u00e9"


@pytest.mark.parametrize("name,token", list(_bad_tokens()), ids=[n for n, _ in _bad_tokens()])
def test_bad_tokens_validate_false(module, name, token):
    assert module.validate_jwt_token(token) is False


def test_stray_bits_in_the_signature_are_refused(module):
    good = sign({"alg": "HS256"}, claims())
    h, p, s = good.split(".")
    # 32 bytes leave two unused bits in the last character.
    last = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_".index(s[-1])
    assert last & 3 == 0
    assert module.validate_jwt_token(good) is True
    tweaked = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[last | 1]
    assert module.validate_jwt_token(h + "." + p + "." + s[:-1] + tweaked) is False


def _with_members(obj, members):
    """JSON text of `obj` followed by the raw member texts, so keys may repeat."""
    body = json.dumps(obj, separators=(",", ":"))
    return (body[:-1] + "".join("," + m for m in members) + "}").encode()


@pytest.mark.parametrize(
    "members,valid",
    [
        (['"x":{"a":1,"a":2}'], True),
        (['"x":[{"a":1,"a":2}]'], True),
        (['"x":{"y":{"b":[{"a":null,"a":true}]}}'], True),
        (['"x":{"a":1,"a":2}', '"x":1'], False),
        (['"x":1', '"x":1'], False),
        (['"x":1', '"\\u0078":2'], False),
    ],
)
def test_duplicates_count_at_the_top_level_only(module, members, valid):
    assert module.validate_jwt_token(sign({"alg": "HS256"}, _with_members(claims(), members))) is valid
    header = _with_members({"alg": "HS256", "typ": "JWT"}, members)
    assert module.validate_jwt_token(sign(header, claims())) is valid


# Numbers in members the reader checks (nbf), reads (exp, iat) and skips (aud),
# read in a process locale whose decimal point is not ".". Beyond a double's
# range a number is the signed infinity, below it the signed zero: a not-before
# time of 1.5e400 never comes.
@pytest.mark.parametrize(
    "member,number,valid",
    [
        ("nbf", "1.5e400", False),
        ("nbf", "1.5e300", False),
        ("nbf", "-1.5e400", True),
        ("nbf", "1e-400", True),
        ("nbf", "-1e-400", True),
        ("nbf", "2.5", True),
        ("exp", "1.5e400", False),
        ("exp", "4102444800.5", False),
        ("iat", "1e-400", False),
        ("aud", "1.5e400", True),
        ("aud", "-1e-400", True),
    ],
)
def test_numbers_read_alike_in_any_locale(module, decimal_locale, member, number, valid):
    body = claims()
    body.pop(member, None)
    token = sign({"alg": "HS256"}, _with_members(body, [f'"{member}":{number}']))
    assert module.validate_jwt_token(token) is valid


@pytest.mark.parametrize("repeat", [None, "k00000", "k19999", "k39999", "alg"])
def test_duplicates_found_among_many_keys(module, repeat):
    keys = [f'"k{i:05d}":{i}' for i in range(40_000)]
    if repeat:
        keys.insert(20_000, f'"{repeat}":0')
    header = _with_members({"alg": "HS256"}, keys)
    assert module.validate_jwt_token(sign(header, claims())) is (repeat is None)
    payload = _with_members(claims(), keys + (['"sub":"x"'] if repeat == "alg" else []))
    assert module.validate_jwt_token(sign({"alg": "HS256"}, payload)) is (repeat is None)


# ---- configuration


def test_default_config_uses_the_environment_secret(monkeypatch):
    monkeypatch.setenv("QELT_JWT_SECRET", "from-env")
    m = QELTAuthModule(QELTAuthConfig.default_config())
    token = m.generate_test_token("s", [], [])
    assert jwt.decode(token, "from-env", algorithms=["HS256"])["sub"] == "s"
    assert m.jwt_expiry_secs == 3600
    assert m.session_timeout_secs == 1800
    assert (m.is_enabled, m.is_api_keys_enabled, m.is_session_auth_enabled) == (True, False, False)
    assert m.oauth_providers == []


@pytest.mark.parametrize("env", [None, ""])
def test_default_config_without_environment_secret_is_random(monkeypatch, env):
    if env is None:
        monkeypatch.delenv("QELT_JWT_SECRET", raising=False)
    else:
        monkeypatch.setenv("QELT_JWT_SECRET", env)
    a = QELTAuthModule(QELTAuthConfig.default_config())
    b = QELTAuthModule(QELTAuthConfig.default_config())
    token = a.generate_test_token("s", [], [])
    assert a.validate_jwt_token(token) is True
    assert b.validate_jwt_token(token) is False
    # Not the empty key either.
    assert QELTAuthModule(QELTAuthConfig.py_new_with_secret("x", 1)).validate_jwt_token(token) is False


def test_config_with_secret():
    m = QELTAuthModule(QELTAuthConfig.py_new_with_secret("k", 42))
    assert m.jwt_expiry_secs == 42
    assert m.session_timeout_secs == 1800
    assert m.is_enabled is True
    with pytest.raises(ValueError):
        QELTAuthConfig.py_new_with_secret("", 10)
    with pytest.raises(OverflowError):
        QELTAuthConfig.py_new_with_secret("k", -1)
    with pytest.raises(TypeError):
        QELTAuthConfig.py_new_with_secret(b"k", 10)
    with pytest.raises(TypeError):
        QELTAuthConfig()


def test_secret_never_shows(monkeypatch):
    monkeypatch.setenv("QELT_JWT_SECRET", "sekrit-value")
    for cfg in [QELTAuthConfig.default_config(), QELTAuthConfig.py_new_with_secret("sekrit-value", 1)]:
        m = QELTAuthModule(cfg)
        for text in [repr(cfg), str(cfg), repr(m), str(m), repr(m.config), dir(cfg), dir(m)]:
            assert "sekrit" not in str(text)


def test_config_is_a_new_copy_on_each_read(module):
    first = module.config
    assert isinstance(first, QELTAuthConfig)
    assert first is not module.config
    again = QELTAuthModule(first)
    assert again.validate_jwt_token(module.generate_test_token("s", [], [])) is True
    assert module.oauth_providers is not module.oauth_providers


def test_module_properties_are_read_only(module):
    for name in ["config", "jwt_expiry_secs", "session_timeout_secs", "is_enabled", "oauth_providers"]:
        with pytest.raises(AttributeError):
            setattr(module, name, None)


# ---- argument types


def test_argument_types(module):
    with pytest.raises(TypeError, match="config"):
        QELTAuthModule("not a config")
    with pytest.raises(TypeError, match="roles"):
        module.generate_test_token("s", "admin", [])
    with pytest.raises(TypeError, match="permissions"):
        module.generate_test_token("s", [], [b"x"])
    with pytest.raises(TypeError, match="subject"):
        module.generate_test_token(1, [], [])
    with pytest.raises(TypeError, match="token"):
        module.validate_jwt_token(b"a.b.c")
    with pytest.raises(TypeError):
        module.validate_jwt_token(None)
    # Any sequence of str serves.
    token = module.generate_test_token(subject="s", roles=("a", "b"), permissions=[])
    assert jwt.decode(token, SECRET, algorithms=["HS256"])["roles"] == ["a", "b"]


def test_jwt_manager():
    QELTJWTManager("s", 0)
    QELTJWTManager(secret="", expiry_secs=U64_MAX)
    with pytest.raises(OverflowError):
        QELTJWTManager("s", -1)
    with pytest.raises(TypeError):
        QELTJWTManager(1, 1)
    assert [n for n in dir(QELTJWTManager) if not n.startswith("__")] == []
    assert str(inspect.signature(QELTJWTManager)) == "(secret, expiry_secs)"


def test_signatures():
    assert str(inspect.signature(QELTAuthModule)) == "(config)"
    assert str(inspect.signature(QELTAuthModule.generate_test_token)) == "(self, /, subject, roles, permissions)"
    assert str(inspect.signature(QELTAuthConfig.py_new_with_secret)) == "(jwt_secret, jwt_expiry_secs)"
    assert str(inspect.signature(QELTSessionManager.create_session)) == "(self, /, _user_id, _ip_address, _user_agent)"
    assert str(inspect.signature(QELTOAuthManager.refresh_token)) == "(self, /, provider_id, refresh_token)"


# ---- sessions and permissions


@pytest.mark.parametrize("timeout", [0, 1800, U64_MAX])
def test_session_manager_timeout(timeout):
    assert QELTSessionManager(timeout).get_timeout() == timeout


def test_session_manager_stubs():
    s = QELTSessionManager(30)
    for call in [
        lambda: s.create_session("u", None, None),
        lambda: s.create_session("u", "127.0.0.1", "curl"),
        lambda: s.create_session(_user_id="u", _ip_address=None, _user_agent=None),
    ]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Async session creation not supported from Python yet"
    for sid in ["", "abc"]:
        with pytest.raises(RuntimeError) as e:
            s.get_session(_session_id=sid)
        assert str(e.value) == "Async session retrieval not supported from Python yet"
    with pytest.raises(TypeError):
        s.create_session("u", None)
    with pytest.raises(TypeError, match="_user_id"):
        s.create_session(1, None, None)
    with pytest.raises(TypeError, match="_session_id"):
        s.get_session(1)
    with pytest.raises(OverflowError):
        QELTSessionManager(-1)


def test_permission_manager_stubs():
    p = QELTPermissionManager()
    for call, text in [
        (lambda: p.assign_role_to_user("u", "admin"), "Async role assignment not supported from Python yet"),
        (lambda: p.assign_role_to_user(_user_id="", _role_id="user"), "Async role assignment not supported from Python yet"),
        (lambda: p.has_permission("u", "read:profile"), "Async permission checking not supported from Python yet"),
        (lambda: p.has_permission(_user_id="u", _permission_id="*"), "Async permission checking not supported from Python yet"),
    ]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    for arg in [None, "p", {"id": "x"}, object()]:
        with pytest.raises(TypeError, match="_permission"):
            p.create_permission(arg)
        with pytest.raises(TypeError, match="_role"):
            p.create_role(_role=arg)
    with pytest.raises(TypeError, match="_user_id"):
        p.has_permission(1, "x")


def test_records_cannot_be_built():
    for cls in [QELTPermission, QELTRole, QELTOAuthToken, QELTOAuthUserInfo, JWTRevocationList]:
        with pytest.raises(TypeError):
            cls()


# ---- OAuth


def test_new_oauth_manager_answers_none_and_false():
    m = QELTOAuthManager()
    assert m.list_providers() == []
    assert m.get_provider("google") is None
    assert m.get_auth_url("google", "state") is None
    assert m.get_auth_url(provider_id="", state="") is None
    assert m.enable_provider("google") is False
    assert m.disable_provider("google") is False


def test_oauth_network_operations_fail_with_the_fixed_text():
    m = QELTOAuthManager()
    for call in [
        lambda: m.exchange_code_for_token("google", "code", "http://localhost/cb"),
        lambda: m.get_user_info("google", "tok"),
        lambda: m.refresh_token(provider_id="google", refresh_token="tok"),
        lambda: m.revoke_token("", ""),
    ]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NO_HTTP


def test_oauth_argument_types():
    m = QELTOAuthManager()
    with pytest.raises(TypeError, match="provider_id"):
        m.get_provider(1)
    with pytest.raises(TypeError, match="provider_id"):
        m.enable_provider(None)
    with pytest.raises(TypeError, match="state"):
        m.get_auth_url("p", 5)
    with pytest.raises(TypeError, match="provider"):
        m.register_provider("google")
    with pytest.raises(TypeError, match="code"):
        m.exchange_code_for_token("p", b"c", "r")


# ---- registration


def test_registration():
    top = ["QELTAuthModule", "QELTAuthConfig", "QELTJWTManager", "QELTSessionManager", "QELTPermissionManager",
           "QELTOAuthManager", "QELTOAuthToken", "QELTOAuthUserInfo", "QELTPermission", "QELTRole", "JWTRevocationList"]
    for name in top:
        assert getattr(qelt, name).__name__ == name
    assert qelt.auth.__all__ == top[:6]
    for name in top[:6]:
        assert getattr(qelt.auth, name) is getattr(qelt, name)
    assert qelt.__all__.count("QELTAuthModule") == 2
    assert not hasattr(qelt, "QELTOAuthProvider")
