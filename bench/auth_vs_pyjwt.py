"""QELTAuthModule token issue and check from Python beside PyJWT.

Run as: PYTHONPATH=build/python /usr/bin/python3 bench/auth_vs_pyjwt.py
Measures, in one run, the per-call cost of issuing a token with the five
claims (generate_test_token beside jwt.encode) and of checking one
(validate_jwt_token beside jwt.decode with HS256 and 60 s of leeway), and
prints how many times faster the module is. Then it checks correctly signed
tokens whose header or payload carries 40,000 and 80,000 extra distinct
keys, beside PyJWT decoding the same tokens: reading must stay linear, so
the 80,000-key time is about twice the 40,000-key one. Needs Debian's
python3-jwt.
"""

import base64
import hashlib
import hmac
import json
import sys
import time
import timeit

import jwt

from qelt import QELTAuthConfig, QELTAuthModule

SECRET = "bench-secret-0123456789abcdef0123456789abcdef"
SUBJECT = "user-42"
ROLES = ["admin", "user"]
PERMISSIONS = ["read:profile", "update:profile", "read:own_data"]
NUMBER = 2000
REPEAT = 7


def best_ns(fn):
    t = min(timeit.repeat(fn, number=NUMBER, repeat=REPEAT))
    return t / NUMBER * 1e9


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def signed(header, payload):
    """A compact HS256 token over the given header and payload objects."""
    signing_input = b64(json.dumps(header, separators=(",", ":")).encode()) + "." + b64(
        json.dumps(payload, separators=(",", ":")).encode()
    )
    sig = hmac.new(SECRET.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64(sig)


def many_keys(base, count):
    out = dict(base)
    out.update((f"k{i:06d}", i) for i in range(count))
    return out


def cpu_ns(fn):
    """Best processor time of one call: steadier than the wall clock on a shared machine."""
    return min(timeit.repeat(fn, number=3, repeat=9, timer=time.process_time)) / 3 * 1e9


def wide_rows(val):
    """Header and payload of 40,000 and 80,000 extra keys, qelt beside PyJWT."""
    now = int(time.time())
    claims = {"sub": SUBJECT, "exp": now + 3600, "iat": now, "roles": ROLES, "permissions": PERMISSIONS}
    header = {"alg": "HS256", "typ": "JWT"}
    rows = []
    for part in ("header", "payload"):
        for count in (40_000, 80_000):
            if part == "header":
                token = signed(many_keys(header, count), claims)
            else:
                token = signed(header, many_keys(claims, count))
            assert val(token)
            assert jwt.decode(token, SECRET, algorithms=["HS256"], leeway=60)["sub"] == SUBJECT
            q = cpu_ns(lambda: val(token))
            p = cpu_ns(lambda: jwt.decode(token, SECRET, algorithms=["HS256"], leeway=60))
            rows.append((f"{part} {count // 1000}k", q, p))
    return rows


def main():
    module = QELTAuthModule(QELTAuthConfig.py_new_with_secret(SECRET, 3600))
    token = module.generate_test_token(SUBJECT, ROLES, PERMISSIONS)
    gen, val = module.generate_test_token, module.validate_jwt_token
    assert val(token)
    assert jwt.decode(token, SECRET, algorithms=["HS256"], leeway=60)["sub"] == SUBJECT

    def q_encode():
        gen(SUBJECT, ROLES, PERMISSIONS)

    def q_decode():
        val(token)

    def p_encode():
        now = int(time.time())
        jwt.encode(
            {"sub": SUBJECT, "exp": now + 3600, "iat": now, "roles": ROLES, "permissions": PERMISSIONS},
            SECRET,
            algorithm="HS256",
        )

    def p_decode():
        jwt.decode(token, SECRET, algorithms=["HS256"], leeway=60)

    rows = [
        ("issue", best_ns(q_encode), best_ns(p_encode)),
        ("check", best_ns(q_decode), best_ns(p_decode)),
    ]
    print(f"{'operation':<10}{'qelt ns':>10}{'PyJWT ns':>11}{'ratio':>9}")
    for name, qn, pn in rows:
        print(f"{name:<10}{qn:>10.0f}{pn:>11.0f}{pn / qn:>8.1f}x")

    wide = wide_rows(val)
    print()
    print(f"{'check':<14}{'qelt ms':>10}{'PyJWT ms':>11}{'qelt/PyJWT':>12}")
    for name, qn, pn in wide:
        print(f"{name:<14}{qn / 1e6:>10.2f}{pn / 1e6:>11.2f}{qn / pn:>11.2f}x")
    for i in (0, 2):
        print(f"{wide[i][0].split()[0]}: 80k keys take {wide[i + 1][1] / wide[i][1]:.2f}x the time of 40k (PyJWT {wide[i + 1][2] / wide[i][2]:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
