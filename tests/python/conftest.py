import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Helpers the test modules share (`from conftest import ...`).

def thread_count():
    """The threads of this process, Python's and the C++ core's alike."""
    return len(os.listdir("/proc/self/task"))


def assert_enum_members(cls, names):
    """Each name is a member of `cls`, of that type, whose value is its
    position in `names` and whose repr is `Class.Name`."""
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert type(member) is cls
        assert int(member) == value
        assert repr(member) == f"{cls.__name__}.{name}"


def wait_until(predicate, limit=10.0, step=0.01):
    """Polls `predicate` until it holds or `limit` seconds pass; returns its last value."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def module_env(clean=False, **extra):
    """The environment for a child interpreter that imports the built module.

    `clean` drops every QELT_ variable, so a child reading its configuration
    from the environment sees only the ones in `extra`.
    """
    import qelt

    env = {k: v for k, v in os.environ.items() if not (clean and k.startswith("QELT_"))}
    # Absolute paths, as the child may start in another folder; with this
    # folder on the path a snippet can use the helpers here too.
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.dirname(os.path.abspath(qelt.__file__)), HERE, os.environ.get("PYTHONPATH")) if p)
    env.update(extra)
    return env


def run_snippet(code, cwd, env=None, check=True, clean=False, timeout=120):
    """Runs `code` in a fresh interpreter in `cwd`; returns the completed process (text output)."""
    proc = subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        env=module_env(clean, **(env or {})),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter with the built module importable; returns the completed process."""

    def run(code, cwd=None, env=None, check=True):
        return run_snippet(code, cwd or tmp_path, env=env, check=check)

    return run
