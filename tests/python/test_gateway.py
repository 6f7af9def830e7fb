import inspect

import pytest

import qelt
from conftest import assert_enum_members

GATEWAY_SUB = ["QELTGateway", "QELTGatewayConfig", "QELTRoute", "QELTRouter"]
TOP_ONLY = ["QELTRateLimiter", "QELTRateLimitConfig", "RateLimitStats", "QELTSlidingWindowRateLimiter",
            "QELTCircuitBreaker", "QELTCircuitBreakerConfig", "QELTCircuitBreakerState", "CircuitBreakerMetrics"]
TOP_ORDER = ["QELTGateway", "QELTGatewayConfig", "QELTRouter", "QELTRoute"] + TOP_ONLY

ADDERS = [
    ("add_get_route", "a GET"),
    ("add_post_route", "a POST"),
    ("add_put_route", "a PUT"),
    ("add_delete_route", "a DELETE"),
    ("add_patch_route", "a PATCH"),
    ("add_options_route", "an OPTIONS"),
]


def own_methods(cls):
    return [name for name, v in vars(cls).items() if not name.startswith("__") and callable(getattr(cls, name))]


# ---------------------------------------------------------------- placement


def test_placement_and_order():
    assert qelt.gateway.__all__ == GATEWAY_SUB
    for name in GATEWAY_SUB:
        assert getattr(qelt.gateway, name) is getattr(qelt, name)
    for name in TOP_ONLY:
        assert hasattr(qelt, name)
        assert not hasattr(qelt.gateway, name)
    top = [n for n in qelt.__all__ if n in TOP_ORDER]
    assert top == TOP_ORDER
    start = qelt.__all__.index("QELTGateway")
    assert qelt.__all__[start:start + len(TOP_ORDER)] == TOP_ORDER


@pytest.mark.parametrize("name", ["QELTRateLimiter", "QELTSlidingWindowRateLimiter", "QELTCircuitBreaker",
                                  "QELTCircuitBreakerState"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(qelt, name)()


def test_classes_are_final():
    for name in GATEWAY_SUB + TOP_ONLY:
        with pytest.raises(TypeError):
            type("Sub", (getattr(qelt, name),), {})


# ---------------------------------------------------------------- router


def test_router_counts_duplicates_and_custom_methods():
    r = qelt.QELTRouter()
    assert r.get_route_count() == 0
    r.add_get_route("/a")
    r.add_get_route("/a")
    assert r.add_custom_route("get", "/a") is None
    assert r.get_route_count() == 3


def test_every_adder_adds_one_route():
    r = qelt.QELTRouter()
    for i, (name, _) in enumerate(ADDERS, start=1):
        assert getattr(r, name)("/p") is None
        assert r.get_route_count() == i
    r.add_custom_route("", "")
    r.add_custom_route(method="BREW", path="no-slash")
    assert r.get_route_count() == len(ADDERS) + 2


def test_clear_all_routes():
    r = qelt.QELTRouter()
    assert r.clear_all_routes() is None
    assert r.get_route_count() == 0
    for i in range(5):
        r.add_get_route(f"/{i}")
    assert r.clear_all_routes() is None
    assert r.get_route_count() == 0
    r.add_put_route("/again")
    assert r.get_route_count() == 1


def test_routers_are_independent_and_route_objects_change_no_count():
    a, b = qelt.QELTRouter(), qelt.QELTRouter()
    a.add_get_route("/a")
    route = qelt.QELTRoute("GET", "/a")
    qelt.QELTRoute(method="", path="")
    assert type(route) is qelt.QELTRoute
    assert (a.get_route_count(), b.get_route_count()) == (1, 0)
    assert own_methods(qelt.QELTRoute) == []
    assert not [n for n in dir(route) if not n.startswith("__")]


@pytest.mark.parametrize("bad", [1, b"/a", None, ["/a"]])
def test_path_must_be_str(bad):
    r = qelt.QELTRouter()
    with pytest.raises(TypeError, match="argument 'path'"):
        r.add_get_route(bad)
    with pytest.raises(TypeError, match="argument 'path'"):
        r.add_custom_route("GET", bad)
    with pytest.raises(TypeError, match="argument 'method'"):
        r.add_custom_route(bad, "/a")
    with pytest.raises(TypeError, match="argument 'path'"):
        qelt.QELTRoute("GET", bad)
    assert r.get_route_count() == 0


def test_router_docstrings_and_order():
    assert own_methods(qelt.QELTRouter) == [n for n, _ in ADDERS] + ["add_custom_route", "get_route_count",
                                                                    "clear_all_routes"]
    for name, article in ADDERS:
        m = getattr(qelt.QELTRouter, name)
        assert m.__doc__ == f"Adds {article} route to the router from Python"
        assert m.__text_signature__ == "($self, path)"
        assert list(inspect.signature(m).parameters) == ["self", "path"]
    assert qelt.QELTRouter.add_custom_route.__doc__ == "Adds a custom route to the router from Python"
    assert qelt.QELTRouter.add_custom_route.__text_signature__ == "($self, method, path)"
    assert qelt.QELTRouter.get_route_count.__doc__ == "Gets the number of routes registered in the router"
    assert qelt.QELTRouter.clear_all_routes.__doc__ == "Clears all routes from the router"

    doc = qelt.QELTRouter.__doc__
    assert doc.startswith("Router for managing API routes and matching requests to handlers.")
    assert "mounting routers with prefixes" in doc
    assert qelt.QELTRouter.__text_signature__ == "()"

    doc = qelt.QELTRoute.__doc__
    assert doc.startswith("Represents a single API route with method, path, handler, and middleware.")
    assert "attached middleware" in doc
    assert str(inspect.signature(qelt.QELTRoute)) == "(method, path)"


# ---------------------------------------------------------------- gateway and its settings


def test_gateway_and_config_construction():
    gw = qelt.QELTGateway()
    assert own_methods(qelt.QELTGateway) == []
    assert not [n for n in dir(gw) if not n.startswith("__")]
    with pytest.raises(TypeError):
        qelt.QELTGateway(qelt.QELTGatewayConfig())

    cfg = qelt.QELTGatewayConfig()
    assert not [n for n in dir(cfg) if not n.startswith("__") and n != "py_new_with_address"]
    assert type(qelt.QELTGatewayConfig.py_new_with_address("x", 0)) is qelt.QELTGatewayConfig
    assert type(qelt.QELTGatewayConfig.py_new_with_address("", 65535)) is qelt.QELTGatewayConfig


@pytest.mark.parametrize("port, exc", [(-1, OverflowError), (65536, OverflowError), (True, TypeError),
                                       ("80", TypeError), (80.0, TypeError)])
def test_gateway_config_refuses_bad_ports(port, exc):
    with pytest.raises(exc, match="listen_port"):
        qelt.QELTGatewayConfig.py_new_with_address("x", port)


def test_gateway_config_refuses_non_str_address():
    with pytest.raises(TypeError, match="argument 'listen_address'"):
        qelt.QELTGatewayConfig.py_new_with_address(b"x", 1)


def test_gateway_docstrings():
    doc = qelt.QELTGateway.__doc__
    assert doc.startswith("Main gateway struct implementing the QELTModule trait.")
    for term in ["routing", "middleware execution", "rate limiting", "circuit breaking"]:
        assert term in doc
    assert qelt.QELTGateway.__text_signature__ == "()"
    doc = qelt.QELTGatewayConfig.__doc__
    assert doc.startswith("Configuration for the QELT Gateway.")
    for term in ["network settings", "feature toggles", "CORS configuration"]:
        assert term in doc
    m = qelt.QELTGatewayConfig.py_new_with_address
    assert m.__doc__ is None
    assert m.__text_signature__ == "(listen_address, listen_port)"


# ---------------------------------------------------------------- rate limit and circuit breaker records


RATE_FIELDS = ["requests_per_second", "burst_size", "window_seconds"]
BREAKER_FIELDS = ["failure_threshold", "success_threshold", "timeout_seconds", "monitoring_period_seconds"]
U32, U64 = 2**32 - 1, 2**64 - 1


@pytest.mark.parametrize("cls, fields, defaults, limits", [
    (qelt.QELTRateLimitConfig, RATE_FIELDS, [10, 20, 60], [U32, U32, U64]),
    (qelt.QELTCircuitBreakerConfig, BREAKER_FIELDS, [5, 3, 60, 30], [U32, U32, U64, U64]),
])
def test_config_records(cls, fields, defaults, limits):
    c = cls()
    assert [getattr(c, "get_" + f)() for f in fields] == defaults
    assert own_methods(cls) == ["py_new_with_values"] + [p + f for f in fields for p in ("get_", "set_")]

    built = cls.py_new_with_values(*limits)
    assert [getattr(built, "get_" + f)() for f in fields] == limits
    zeros = cls.py_new_with_values(*[0] * len(fields))
    assert [getattr(zeros, "get_" + f)() for f in fields] == [0] * len(fields)

    for i, (f, limit) in enumerate(zip(fields, limits)):
        assert getattr(c, "set_" + f)(limit) is None
        assert getattr(c, "get_" + f)() == limit
        getattr(c, "set_" + f)(0)
        assert getattr(c, "get_" + f)() == 0
        for bad, exc in [(limit + 1, OverflowError), (-1, OverflowError), (1.0, TypeError), (True, TypeError)]:
            with pytest.raises(exc, match="argument 'value'"):
                getattr(c, "set_" + f)(bad)
            assert getattr(c, "get_" + f)() == 0  # unchanged by a refused value
            args = list(limits)
            args[i] = bad
            with pytest.raises(exc, match=f"argument '{f}'"):
                cls.py_new_with_values(*args)


def test_requests_per_second_bounds():
    c = qelt.QELTRateLimitConfig()
    c.set_requests_per_second(2**32 - 1)
    assert c.get_requests_per_second() == 2**32 - 1
    with pytest.raises(OverflowError):
        c.set_requests_per_second(2**32)
    assert c.get_requests_per_second() == 2**32 - 1


def test_config_records_are_independent_copies():
    a = qelt.QELTRateLimitConfig()
    b = qelt.QELTRateLimitConfig()
    a.set_burst_size(0)
    assert (a.get_burst_size(), b.get_burst_size()) == (0, 20)


def test_rate_limit_stats():
    s = qelt.RateLimitStats(7, U64)
    assert (s.get_current_tokens(), s.get_total_requests()) == (7, U64)
    s = qelt.RateLimitStats(total_requests=2, current_tokens=1)
    assert (s.get_current_tokens(), s.get_total_requests()) == (1, 2)
    assert own_methods(qelt.RateLimitStats) == ["get_current_tokens", "get_total_requests"]
    with pytest.raises(OverflowError):
        qelt.RateLimitStats(-1, 0)
    with pytest.raises(OverflowError):
        qelt.RateLimitStats(0, 2**64)


def test_circuit_breaker_metrics():
    m = qelt.CircuitBreakerMetrics("anything at all \u00e9", 1, 2, 3, U64)
    assert m.get_state() == "anything at all \u00e9"
    assert [m.get_failure_count(), m.get_success_count(), m.get_consecutive_failures(),
            m.get_consecutive_successes()] == [1, 2, 3, U64]
    assert own_methods(qelt.CircuitBreakerMetrics) == ["get_state", "get_failure_count", "get_success_count",
                                                       "get_consecutive_failures", "get_consecutive_successes"]
    with pytest.raises(TypeError, match="argument 'state'"):
        qelt.CircuitBreakerMetrics(None, 0, 0, 0, 0)
    with pytest.raises(OverflowError, match="argument 'consecutive_successes'"):
        qelt.CircuitBreakerMetrics("Open", 0, 0, 0, -1)


def test_record_docstrings():
    expected = {
        qelt.QELTRateLimitConfig: ("()", "Configuration for rate limiting behavior."),
        qelt.QELTCircuitBreakerConfig: ("()", "Configuration for circuit breaker behavior."),
        qelt.RateLimitStats: ("(current_tokens, total_requests)", "Statistics for rate limiting monitoring."),
        qelt.CircuitBreakerMetrics: ("(state, failure_count, success_count, consecutive_failures, "
                                     "consecutive_successes)", "Metrics for monitoring circuit breaker performance."),
    }
    for cls, (sig, doc) in expected.items():
        assert cls.__text_signature__ == sig
        assert cls.__doc__ == doc
    for cls in expected:
        for name in own_methods(cls):
            m = getattr(cls, name)
            assert m.__doc__ is None, name
            assert m.__text_signature__ is not None, name
    assert qelt.QELTRateLimitConfig.py_new_with_values.__text_signature__ == \
        "(requests_per_second, burst_size, window_seconds)"
    assert qelt.QELTRateLimitConfig.set_burst_size.__text_signature__ == "($self, value)"
    assert qelt.QELTRateLimiter.__doc__.startswith("Token bucket based rate limiter implementation.")
    assert qelt.QELTSlidingWindowRateLimiter.__doc__.startswith(
        "Sliding window rate limiter for fine-grained control.")
    assert qelt.QELTCircuitBreaker.__doc__.startswith("Basic circuit breaker implementation.")
    assert qelt.QELTCircuitBreakerState.__doc__.startswith("Represents the three states of a circuit breaker.")


def test_circuit_breaker_state():
    S = qelt.QELTCircuitBreakerState
    assert_enum_members(S, ["Closed", "Open", "HalfOpen"])
    for name in ["Closed", "Open", "HalfOpen"]:
        member = getattr(S, name)
        assert str(member) == repr(member)
        assert getattr(S, name) is member
    assert S.Closed != S.Open
    with pytest.raises((AttributeError, TypeError)):
        S.Closed = S.Open
