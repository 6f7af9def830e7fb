"""The interpreter exits with its own status while a daemon thread waits
without the interpreter lock: the thread never ends the process when it
comes back to a finalising interpreter."""
import pathlib
import subprocess
import sys

import pytest

import qelt
from conftest import module_env, run_snippet, server_url

PROBE_DIR = pathlib.Path(qelt.__file__).resolve().parent.parent / "test_python"
RUNS = 20
# Children at a time; each spends most of its life tearing down its heap.
PARALLEL = 4

# A daemon thread per call loops over it while the main thread exits with
# status 0; the heap makes finalisation long enough for a thread's wait to end
# during it.
SNIPPET = """
import socket, sys, threading
sys.path.insert(0, {probe_dir!r})
import qelt
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
port = listener.getsockname()[1]
# Bound and never listening until the process ends (its descriptor outlives
# the socket object, which finalisation may free while the threads still
# call): connects are refused, and no other process can take the port.
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
refused = closed.getsockname()[1]
closed.detach()
heap = [{{"k": i, "v": [i] * 3}} for i in range(100_000)]
{setup}
def loop(call, looping):
    while True:
        call()
        looping.set()
events = []
for call in [{calls}]:
    events.append(threading.Event())
    threading.Thread(target=loop, args=(call, events[-1]), daemon=True).start()
for looping in events:
    looping.wait(30)
sys.exit(0)
"""

MESH = (
    "mesh = qelt.QELTServiceMesh(qelt.QELTServiceMeshConfig.py_new_with_values(30, True, True, True))",
    'lambda: mesh.register_service("svc", f"127.0.0.1:{port}", 1)',
)


def cache_case(url_expr):
    return (
        "config = qelt.QELTCacheConfig()\n"
        "config.backend_type = qelt.QELTCacheBackendType.Redis\n"
        f"config.redis_url = {url_expr}",
        "lambda: qelt.QELTCacheModule(config)",
    )


CASES = {
    "mesh-health-checks": MESH,
    "cache-refused": cache_case('f"redis://127.0.0.1:{refused}/0"'),
    # The toolkit's own waits: bounded, interruptible, with a deadline.
    "toolkit-waits": (
        "from _qelt_toolkit_probe import Probe",
        "lambda: Probe.sleep_ms(1), lambda: Probe.wait_ms(1), lambda: Probe.wait_event(1)",
    ),
}


def exit_statuses(setup, calls, env=None):
    code = SNIPPET.format(probe_dir=str(PROBE_DIR), setup=setup, calls=calls)
    statuses, failures = [], []
    for start in range(0, RUNS, PARALLEL):
        procs = [
            subprocess.Popen([sys.executable, "-c", code], env=module_env(**(env or {})), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
            for _ in range(start, min(start + PARALLEL, RUNS))
        ]
        for p in procs:
            # A hang check only: a child normally ends within a few seconds.
            out, err = p.communicate(timeout=120)
            statuses.append(p.returncode)
            if p.returncode != 0:
                failures.append(err.strip().splitlines()[-1:] if err.strip() else [])
    return statuses, failures


@pytest.mark.parametrize("case", list(CASES))
def test_exit_status_is_kept_while_a_daemon_thread_waits(case):
    statuses, failures = exit_statuses(*CASES[case])
    assert statuses == [0] * RUNS, failures


def test_exit_status_is_kept_while_a_daemon_thread_uses_redis():
    url = server_url("QELT_TEST_REDIS_URL")
    statuses, failures = exit_statuses(*cache_case(repr(url)))
    assert statuses == [0] * RUNS, failures


# The finalising thread itself may wait without the lock (a __del__ run while
# the modules are torn down): it must take the lock back and go on.
FINALISER = """
import os, socket, sys
sys.path.insert(0, {probe_dir!r})
import qelt
from _qelt_toolkit_probe import Probe
closed = socket.socket()
closed.bind(("127.0.0.1", 0))  # never listening: connects are refused
refused = closed.getsockname()[1]
closed.detach()  # held until the process ends, past the finaliser
config = qelt.QELTCacheConfig()
config.backend_type = qelt.QELTCacheBackendType.Redis
config.redis_url = f"redis://127.0.0.1:{{refused}}/0"
fd = os.dup(1)
class Waiter:
    def __del__(self):
        Probe.sleep_ms(1)
        Probe.wait_ms(1)
        Probe.wait_event(1)
        qelt.QELTCacheModule(config)
        os.write(fd, b"finalised")
waiter = Waiter()
"""


def test_the_finalising_thread_waits_and_goes_on(tmp_path):
    code = FINALISER.format(probe_dir=str(PROBE_DIR))
    # A hang check only: the child normally ends at once.
    proc = run_snippet(code, tmp_path, check=False, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "finalised"), proc.stderr


# A thread queued for the lock when finalisation begins is ended by CPython
# with a forced unwind through the toolkit's frames (it cannot be parked: it
# is already inside the C API). The unwind passes every frame and handler on
# its way out, with nothing reported on the way, however the module was built.
QUEUED = """
import sys, threading, time
sys.path.insert(0, {probe_dir!r})
import qelt
from _qelt_toolkit_probe import Probe

class Busy:
    # Python code run during finalisation hands the lock to a queued thread.
    def __del__(self, clock=time.monotonic):
        end = clock() + 0.2
        while clock() < end:
            pass

busy = Busy()

def loop(started):
    while True:
        Probe.sleep_ms(0)
        started.set()

started = threading.Event()
threading.Thread(target=loop, args=(started,), daemon=True).start()
started.wait(30)
# The main thread keeps the lock, so the other thread is queued for it
# whenever the exit begins.
end = time.monotonic() + 0.1
while time.monotonic() < end:
    pass
sys.exit(0)
"""


def test_a_thread_queued_for_the_lock_at_exit_is_ended_cleanly(tmp_path):
    code = QUEUED.format(probe_dir=str(PROBE_DIR))
    for _ in range(4):
        # A hang check only: the child normally ends within a second.
        proc = run_snippet(code, tmp_path, check=False, timeout=60)
        assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
