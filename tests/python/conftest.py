import locale
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Helpers the test modules share (`from conftest import ...`).

def thread_ids():
    """The ids of this process's threads, Python's and the C++ core's alike.

    Tests compare these sets rather than counts: a thread of earlier work may
    leave at any moment (a joined thread lingers in /proc briefly, and a
    collected cycle can end a logger's thread), which shifts a count but not
    the set of threads a test started.
    """
    return set(os.listdir("/proc/self/task"))


def assert_enum_members(cls, names):
    """Each name is a member of `cls`, of that type, whose value is its
    position in `names` and whose repr is `Class.Name`."""
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert type(member) is cls
        assert int(member) == value
        assert repr(member) == f"{cls.__name__}.{name}"


def server_url(variable):
    """The URL of the test server the environment variable `variable` names.

    Unset, the test skips, so the tests can run without servers; under CI
    (CI=true) the test command starts every server, so an unset variable means
    the run lost them, and the test fails instead.
    """
    url = os.environ.get(variable)
    if not url:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{variable} is not set: under CI (CI=true) every test server must run; "
                        "scripts/test.sh starts them and sets it", pytrace=False)
        pytest.skip(f"{variable} is not set")
    return url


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


# Locales whose decimal point is not ".": a comma, as German and most of Europe
# write numbers, and U+066B, the Arabic decimal separator of the Persian and
# Pashto locales, two bytes in UTF-8. Each is compiled from a small source into
# a temporary folder, so no system locale is needed (only localedef).
DECIMAL_POINTS = {"comma": ("<U002C>", "<U002E>"), "arabic_point": ("<U066B>", "<U066C>")}
_CHARMAP = (
    "<code_set_name> UTF-8\n<comment_char> %\n<escape_char> /\n<mb_cur_min> 1\n<mb_cur_max> 6\nCHARMAP\n"
    + "".join(f"<U{c:04X}> /x{c:02x}\n" for c in range(128))
    + "<U066B> /xd9/xab\n<U066C> /xd9/xac\nEND CHARMAP\n"
)


@pytest.fixture(scope="session")
def decimal_locale_dir(tmp_path_factory):
    """The folder (for LOCPATH) holding the locales named in DECIMAL_POINTS."""
    folder = tmp_path_factory.mktemp("locales")
    (folder / "charmap").write_text(_CHARMAP)
    for name, (point, separator) in DECIMAL_POINTS.items():
        source = folder / f"{name}.src"
        source.write_text(
            f'LC_NUMERIC\ndecimal_point "{point}"\nthousands_sep "{separator}"\ngrouping 3;3\nEND LC_NUMERIC\n')
        # Its exit status reports the categories left out; -c writes the locale all the same.
        subprocess.run(["localedef", "-c", "-f", folder / "charmap", "-i", source, folder / name], capture_output=True)
    return folder


@pytest.fixture(params=sorted(DECIMAL_POINTS))
def decimal_locale(request, decimal_locale_dir, monkeypatch):
    """The process in a locale whose decimal point is not "." for the test, set as
    a Python program sets it (LC_ALL); yields its name, which child interpreters
    can set too (LOCPATH names its folder). The previous locale comes back after."""
    monkeypatch.setenv("LOCPATH", str(decimal_locale_dir))
    before = locale.setlocale(locale.LC_ALL)
    locale.setlocale(locale.LC_ALL, request.param)
    try:
        assert locale.localeconv()["decimal_point"] != "."
        yield request.param
    finally:
        locale.setlocale(locale.LC_ALL, before)
