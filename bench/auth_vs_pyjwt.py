"""QELTAuthModule token issue and check from Python beside PyJWT.

Run as: PYTHONPATH=build/python /usr/bin/python3 bench/auth_vs_pyjwt.py
Measures, in one run, the per-call cost of issuing a token with the five
claims (generate_test_token beside jwt.encode) and of checking one
(validate_jwt_token beside jwt.decode with HS256 and 60 s of leeway), and
prints how many times faster the module is. Needs Debian's python3-jwt.
"""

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
