import inspect
import socket
import struct
import threading
import time

import pytest

import qelt
from qelt import (
    QELTHealthChecker,
    QELTMatchCriteria,
    QELTRouteAction,
    QELTServiceDiscovery,
    QELTServiceInstance,
    QELTServiceMesh,
    QELTServiceMeshConfig,
    QELTServiceStatus,
    QELTTrafficRoute,
    QELTWeightedDestination,
)
from conftest import assert_enum_members, thread_ids, wait_until

QELTTrafficManager = qelt.service_mesh.QELTTrafficManager

MESH_SUB = ["QELTServiceMesh", "QELTServiceMeshConfig", "QELTServiceDiscovery", "QELTServiceInstance",
            "QELTHealthChecker", "QELTTrafficManager"]
TOP_ORDER = ["QELTServiceMesh", "QELTServiceMeshConfig", "QELTServiceDiscovery", "QELTServiceInstance",
             "QELTServiceStatus", "QELTHealthChecker", "QELTTrafficRoute", "QELTMatchCriteria", "QELTRouteAction",
             "QELTWeightedDestination"]
SUBMODULES = ["device", "cache", "fs", "hooks", "observability", "queue", "gateway", "service_mesh", "auth",
              "database", "validation", "protocol"]

# A hang check: far above the normal time of a registration, far below the
# 5 s connect timeout.
PROMPT = 3.0


def named_anywhere(name):
    mods = [qelt] + [getattr(qelt, s) for s in SUBMODULES if hasattr(qelt, s)]
    return [m for m in mods if hasattr(m, name) or name in getattr(m, "__all__", [])]


def public_attrs(obj):
    return [a for a in dir(obj) if not a.startswith("_")]


# ---------------------------------------------------------------- loopback sockets


@pytest.fixture
def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    yield s
    s.close()


@pytest.fixture
def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))  # bound, never listening: connects are refused
    yield s.getsockname()[1]
    s.close()


def accept_queue(listener):
    """The connections waiting in a listener's accept queue and the queue's
    limit, as the kernel counts them (tcp_info's fields for a listening socket)."""
    info = listener.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 32)
    return struct.unpack_from("II", info, 24)


@pytest.fixture
def hanging_address():
    """A listener with a full accept queue: a further connect is never answered."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    addr = lst.getsockname()
    clients = []
    # The kernel drops a SYN while the queue holds more than its limit. Fill
    # it one connection at a time, each in the queue before the next starts,
    # so none of them is dropped and the count says when it is full.
    while (queue := accept_queue(lst))[0] <= queue[1]:
        clients.append(socket.create_connection(addr, timeout=30))  # a hang check only
        assert wait_until(lambda: accept_queue(lst)[0] == len(clients))
    yield f"127.0.0.1:{addr[1]}"
    for c in clients:
        c.close()
    lst.close()


def mesh(discovery=True, checks=True):
    return QELTServiceMesh(QELTServiceMeshConfig.py_new_with_values(30, discovery, checks, True))


# ---------------------------------------------------------------- placement


def test_placement():
    assert qelt.service_mesh.__all__ == MESH_SUB
    for name in MESH_SUB[:-1]:
        assert getattr(qelt.service_mesh, name) is getattr(qelt, name)
    assert not hasattr(qelt, "QELTTrafficManager")
    assert [n for n in qelt.__all__ if n in TOP_ORDER][:len(TOP_ORDER)] == TOP_ORDER
    start = qelt.__all__.index("QELTServiceMesh")
    assert qelt.__all__[start:start + len(TOP_ORDER)] == TOP_ORDER
    for name in ["QELTServiceInstance", "QELTServiceStatus", "QELTHealthChecker"]:
        assert qelt.__all__.count(name) == 2
    for name in ["QELTServiceMesh", "QELTServiceDiscovery", "QELTTrafficRoute", "QELTRouteAction"]:
        assert qelt.__all__.count(name) == 1
    for name in ["QELTServiceStatus", "QELTTrafficRoute", "QELTMatchCriteria", "QELTRouteAction",
                 "QELTWeightedDestination"]:
        assert not hasattr(qelt.service_mesh, name)
    for name in ["QELTServiceEndpoint", "QELTRouteAction_Route", "QELTRouteAction_Redirect",
                 "QELTRouteAction_DirectResponse"]:
        assert named_anywhere(name) == []


def test_classes_without_constructor():
    for cls in [QELTServiceMeshConfig, QELTServiceDiscovery, QELTServiceInstance, QELTTrafficRoute,
                QELTMatchCriteria, QELTWeightedDestination, QELTRouteAction, QELTServiceStatus]:
        with pytest.raises(TypeError):
            cls()
    for cls in [QELTServiceDiscovery, QELTServiceInstance, QELTTrafficRoute, QELTMatchCriteria,
                QELTWeightedDestination]:
        assert public_attrs(cls) == []


# ---------------------------------------------------------------- configuration


def test_config_constructors():
    assert QELTServiceMeshConfig.__doc__.startswith("Configuration for the service mesh.")
    assert public_attrs(QELTServiceMeshConfig) == ["default_config", "py_new_with_values"]
    assert str(inspect.signature(QELTServiceMeshConfig.py_new_with_values)) == (
        "(health_check_interval_seconds, enable_service_discovery, enable_health_check, enable_traffic_management)")
    assert type(QELTServiceMeshConfig.default_config()) is QELTServiceMeshConfig
    c = QELTServiceMeshConfig.py_new_with_values(0, True, False, False)
    assert public_attrs(c) == ["default_config", "py_new_with_values"]
    bad = [
        ((-1, True, True, True), OverflowError, "health_check_interval_seconds"),
        ((2**64, True, True, True), OverflowError, "health_check_interval_seconds"),
        ((1, 1, True, True), TypeError, "enable_service_discovery"),
        ((1, True, None, True), TypeError, "enable_health_check"),
        (("1", True, True, True), TypeError, "health_check_interval_seconds"),
    ]
    for args, exc, name in bad:
        with pytest.raises(exc, match=name):
            QELTServiceMeshConfig.py_new_with_values(*args)


def test_get_config_is_a_new_copy_each_call():
    m = mesh(discovery=False)
    a, b = m.get_config(), m.get_config()
    assert type(a) is QELTServiceMeshConfig and a is not b
    # The copy carries the settings: a mesh built from it refuses discovery too.
    again = QELTServiceMesh(a)
    with pytest.raises(RuntimeError, match="Service discovery is disabled"):
        again.discover_service("svc")
    with pytest.raises(TypeError, match="config"):
        QELTServiceMesh(None)


# ---------------------------------------------------------------- the mesh


def test_mesh_docs():
    assert QELTServiceMesh.__text_signature__ == "(config)"
    assert QELTServiceMesh.__doc__.startswith("Main service mesh struct implementing the QELTModule trait.")
    docs = {
        "get_config": ("($self)", "Get the service mesh configuration"),
        "register_service": ("($self, service_name, endpoint, weight)", "Register a service from Python"),
        "discover_service": ("($self, service_name)", "Discover services from Python"),
        "update_service_health": ("($self, service_name, endpoint, is_healthy)", "Update service health from Python"),
    }
    for name, (sig, doc) in docs.items():
        fn = getattr(QELTServiceMesh, name)
        assert fn.__text_signature__ == sig
        assert fn.__doc__ == doc


def test_discovery_errors():
    off = mesh(discovery=False, checks=False)
    off.register_service("svc", "127.0.0.1:1", 1)
    off.update_service_health("svc", "127.0.0.1:1", True)
    cases = [
        (off, "svc", "Service discovery is disabled"),
        (off, "never", "Service discovery is disabled"),
        (mesh(checks=False), "never", "Service 'never' not found"),
    ]
    m = mesh(checks=False)
    m.register_service("svc", "127.0.0.1:1", 1)
    cases.append((m, "svc", "No healthy endpoints for service 'svc'"))
    for target, name, text in cases:
        with pytest.raises(RuntimeError) as info:
            target.discover_service(name)
        assert type(info.value) is RuntimeError
        assert str(info.value) == "Failed to discover service: Service mesh error: " + text


def test_discovery_returns_endpoints_and_serves_the_cache():
    m = mesh(checks=False)
    m.register_service("svc", "a:1", 1)
    m.register_service("svc", "a:1", 2)
    m.register_service("svc", "b:1", 3)
    assert m.update_service_health("svc", "a:1", True) is None
    m.update_service_health("svc", "b:1", True)
    m.update_service_health("nope", "a:1", True)
    found = m.discover_service("svc")
    assert isinstance(found, list) and len(found) == 2
    e = found[0]
    assert type(e).__name__ == "QELTServiceEndpoint"
    assert type(e).__doc__.startswith("Service endpoint representation.")
    assert public_attrs(e) == []
    with pytest.raises(TypeError):
        type(e)()
    assert named_anywhere("QELTServiceEndpoint") == []

    # Within the 30 s window the cached answer stands, whatever changed since.
    m.update_service_health("svc", "a:1", False)
    m.update_service_health("svc", "b:1", False)
    m.register_service("svc", "c:1", 1)
    m.update_service_health("svc", "c:1", True)
    assert len(m.discover_service("svc")) == 2


def test_argument_conversion():
    m = mesh(checks=False)
    bad = [
        (lambda: m.register_service("s", "e", -1), OverflowError, "weight"),
        (lambda: m.register_service("s", "e", 2**32), OverflowError, "weight"),
        (lambda: m.register_service(b"s", "e", 1), TypeError, "service_name"),
        (lambda: m.register_service("s", None, 1), TypeError, "endpoint"),
        (lambda: m.update_service_health("s", "e", 1), TypeError, "is_healthy"),
        (lambda: m.discover_service(1), TypeError, "service_name"),
    ]
    for call, exc, name in bad:
        with pytest.raises(exc, match=name):
            call()
    m.register_service("s", "e", 2**32 - 1)
    with pytest.raises(RuntimeError, match="No healthy endpoints"):
        m.discover_service("s")


def test_register_returns_promptly_for_every_kind_of_endpoint(listener, closed_port, hanging_address):
    port = listener.getsockname()[1]
    endpoints = [
        f"127.0.0.1:{port}",
        f"127.0.0.1:{closed_port}",
        hanging_address,
        "nosuch.invalid:80",
        f"grpc://127.0.0.1:{port}",
        f"grpc://{hanging_address}",
        "http://127.0.0.1:1/health",
        "",
        "x" * 10000,
    ]
    m = mesh()
    for ep in endpoints:
        t0 = time.monotonic()
        assert m.register_service("svc", ep, 1) is None
        assert time.monotonic() - t0 < PROMPT, ep[:40]
    with pytest.raises(RuntimeError, match="No healthy endpoints"):
        m.discover_service("svc")


def test_other_threads_run_and_no_thread_is_left(hanging_address, listener):
    port = listener.getsockname()[1]
    m = mesh()
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0005)

    before = thread_ids()
    worker = threading.Thread(target=spin)
    worker.start()
    endpoints = [hanging_address, "nosuch.invalid:80", f"127.0.0.1:{port}", f"grpc://127.0.0.1:{port}", "http://x"]
    try:
        seen = ticks[0]
        t0 = time.monotonic()
        # At least 50, and on until the other thread has run among them: how
        # often it gets to run in a fixed number of calls is the scheduler's
        # business, that it runs at all is ours (the bound is a hang check).
        i = 0
        while i < 50 or ticks[0] == seen:
            m.register_service("svc", endpoints[i % 5], i)
            i += 1
            assert time.monotonic() - t0 < 50 * PROMPT
    finally:
        stop.set()
        worker.join()
    # join() returns once the thread's Python part is done; the system thread
    # may need a moment more to leave the task list.
    assert wait_until(lambda: thread_ids() <= before)


# ---------------------------------------------------------------- health checker


def test_health_checker():
    assert QELTHealthChecker.__text_signature__ == "(check_interval)"
    assert QELTHealthChecker.__doc__.startswith("Main health checker service.")
    QELTHealthChecker(0)
    c = QELTHealthChecker(2**64 - 1)
    with pytest.raises(OverflowError, match="check_interval"):
        QELTHealthChecker(-1)
    with pytest.raises(TypeError, match="check_interval"):
        QELTHealthChecker(1.5)
    fn = QELTHealthChecker.get_service_health_summary
    assert fn.__text_signature__ == "($self, _service_name)"
    assert fn.__doc__ == "Get service health summary from Python"
    with pytest.raises(RuntimeError) as info:
        c.get_service_health_summary("svc")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Async health check not supported from Python yet"
    with pytest.raises(TypeError, match="_service_name"):
        c.get_service_health_summary(1)


# ---------------------------------------------------------------- service status and traffic records


def test_service_status_table():
    assert_enum_members(QELTServiceStatus, ["Starting", "Running", "Stopping", "Stopped", "Unhealthy"])


def test_traffic_manager():
    assert QELTTrafficManager.__text_signature__ == "(enabled)"
    for enabled in (True, False):
        tm = QELTTrafficManager(enabled)
        for name in ["svc", ""]:
            with pytest.raises(RuntimeError) as info:
                tm.get_traffic_routes(name)
            assert str(info.value) == "Async traffic management not supported from Python yet"
        for arg in [None, "route", QELTRouteAction.Redirect("x")]:
            with pytest.raises(TypeError, match="'_route'"):
                tm.add_traffic_route(arg)
        with pytest.raises(TypeError, match="_service_name"):
            tm.get_traffic_routes(1)
    with pytest.raises(TypeError, match="enabled"):
        QELTTrafficManager(1)
    assert QELTTrafficManager.add_traffic_route.__doc__ == "Add traffic route from Python"
    assert QELTTrafficManager.get_traffic_routes.__doc__ == "Get traffic routes from Python"


def test_route_action_variants():
    route = QELTRouteAction.Route([])
    redirect = QELTRouteAction.Redirect(_0="/new")
    direct = QELTRouteAction.DirectResponse(404, "missing")
    cases = [
        (route, "QELTRouteAction_Route", ("_0",), [[]]),
        (redirect, "QELTRouteAction_Redirect", ("_0",), ["/new"]),
        (direct, "QELTRouteAction_DirectResponse", ("_0", "_1"), [404, "missing"]),
    ]
    for obj, cls_name, match_args, items in cases:
        assert type(obj).__name__ == cls_name
        assert isinstance(obj, QELTRouteAction)
        assert type(obj).__match_args__ == match_args
        assert len(obj) == len(items)
        for i, item in enumerate(items):
            assert obj[i] == item
            assert getattr(obj, match_args[i]) == item
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            obj[len(items)]
        with pytest.raises(OverflowError):
            obj[-1]
        with pytest.raises(AttributeError):
            obj._0 = 1
    assert route._0 is not route._0  # a new list each read
    match direct:
        case QELTRouteAction.Redirect(_):
            pytest.fail("wrong variant")
        case QELTRouteAction.DirectResponse(status, body):
            assert (status, body) == (404, "missing")
    assert QELTRouteAction.DirectResponse(0, "")[0] == 0
    assert QELTRouteAction.DirectResponse(65535, "")[0] == 65535


def test_route_action_conversion_errors():
    bad = [
        (lambda: QELTRouteAction.Route("ab"), TypeError),
        (lambda: QELTRouteAction.Route(["x"]), TypeError),
        (lambda: QELTRouteAction.Route(None), TypeError),
        (lambda: QELTRouteAction.Redirect(b"x"), TypeError),
        (lambda: QELTRouteAction.DirectResponse(70000, "x"), OverflowError),
        (lambda: QELTRouteAction.DirectResponse(-1, "x"), OverflowError),
        (lambda: QELTRouteAction.DirectResponse("404", "x"), TypeError),
    ]
    for call, exc in bad:
        with pytest.raises(exc, match="_0"):
            call()
    with pytest.raises(TypeError, match="_1"):
        QELTRouteAction.DirectResponse(200, None)
    for cls in [QELTRouteAction.Route, QELTRouteAction.Redirect, QELTRouteAction.DirectResponse]:
        with pytest.raises(TypeError):
            class Sub(cls):  # noqa: F841
                pass
