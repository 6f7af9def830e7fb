"""QELTServiceContext: the default context of the current directory."""

import inspect
import json
import os

import pytest

from conftest import run_snippet, thread_ids, wait_until

from qelt import QELTServiceContext

PROBE = """
import json, os, qelt
ctx = qelt.QELTServiceContext()
fs = ctx.fs()
print(json.dumps({"cwd": os.getcwd(), "root": fs.get_project_root(), "app": fs.get_app_dir(),
                  "registry": repr(ctx.metrics_registry())}))
"""


@pytest.fixture
def run_clean(tmp_path):
    """Runs a snippet in a fresh interpreter, in tmp_path, with only the given QELT_ variables."""

    def run(code, env=None, check=True):
        return run_snippet(code, tmp_path, env=env, check=check, clean=True)

    return run


def test_surface():
    assert str(inspect.signature(QELTServiceContext)) == "()"
    for name in ("fs", "logger", "config", "metrics_registry"):
        assert getattr(QELTServiceContext, name).__text_signature__ == "($self)"
    assert sorted(n for n in dir(QELTServiceContext) if not n.startswith("_")) == [
        "config", "fs", "logger", "metrics_registry"]


@pytest.mark.parametrize("setting, expected", [
    (None, ".qel"),
    ("data", "data"),
    ("nested/data", "nested/data"),
    ("ABSOLUTE", None),
])
def test_app_data_root_from_the_environment(tmp_path, run_clean, setting, expected):
    env = {}
    if setting == "ABSOLUTE":
        setting = str(tmp_path / "elsewhere")
    if setting is not None:
        env["QELT_FS__APP_DATA_ROOT"] = setting
    out = json.loads(run_clean(PROBE, env=env).stdout)
    assert out["root"] == out["cwd"]
    assert out["app"] == (os.path.join(out["cwd"], expected) if expected else setting)
    assert os.path.isdir(out["app"])  # get_app_dir creates it
    assert out["registry"] == "None"


def test_app_data_root_from_a_configuration_file(tmp_path, run_clean):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "qel.yaml").write_text("fs:\n  app_data_root: from-yaml\n")
    out = json.loads(run_clean(PROBE).stdout)
    assert out["app"] == os.path.join(out["cwd"], "from-yaml")
    # The environment comes last and wins.
    out = json.loads(run_clean(PROBE, env={"QELT_FS__APP_DATA_ROOT": "from-env"}).stdout)
    assert out["app"] == os.path.join(out["cwd"], "from-env")


def test_unreadable_configuration_fails_the_context(tmp_path, run_clean):
    (tmp_path / "config" / "qel.yaml").mkdir(parents=True)
    code = """
import qelt
try:
    qelt.QELTServiceContext()
except RuntimeError as e:
    print(type(e).__name__ + ": " + str(e))
"""
    out = run_clean(code).stdout.strip()
    assert out.startswith("RuntimeError: Failed to create service context: IO error: "), out
    assert len(out) > len("RuntimeError: Failed to create service context: IO error: ")


def test_removed_working_folder_fails_the_context(tmp_path, run_clean):
    code = """
import os, qelt
os.mkdir("gone")
os.chdir("gone")
os.rmdir(os.path.join("..", "gone"))
try:
    qelt.QELTServiceContext()
except RuntimeError as e:
    print(str(e))
"""
    out = run_clean(code).stdout.strip()
    assert out.startswith("Failed to create service context: detect project root failed: "), out


def test_loggers_share_the_context_logger(tmp_path, run_clean):
    code = """
import qelt
from conftest import thread_ids, wait_until

def all_gone(threads):
    # A joined thread can linger in /proc for a moment after the join.
    return wait_until(lambda: not threads & thread_ids())

first = thread_ids()
ctx = qelt.QELTServiceContext()
before = thread_ids()
context_threads = before - first
assert len(context_threads) == 1, "the context's logger has one flush thread"
a, b = ctx.logger(), ctx.logger()
assert a is not b and type(a) is qelt.QELTLogger
assert thread_ids() - before == set(), "a logger() handle must not start a thread"
del a, b
assert thread_ids() - before == set() and context_threads <= thread_ids()
own = qelt.QELTLogger(qelt.QELTLogConfig(), ctx.fs())
own_threads = thread_ids() - before
assert len(own_threads) == 1
del own
assert all_gone(own_threads)
assert context_threads <= thread_ids()
del ctx
assert all_gone(context_threads)
print("ok")
"""
    assert run_clean(code).stdout.strip() == "ok"


def test_config_copy_sees_the_loaded_values_but_keeps_its_own_sources(tmp_path, run_clean):
    (tmp_path / "other.yaml").write_text("some:\n  key: from-file\n")
    code = """
import qelt
ctx = qelt.QELTServiceContext()
m = ctx.config()
assert m is not ctx.config()
assert m.get("some.key") == "from-env"
m.add_file_source("other.yaml")
m.add_environment_source()
assert m.get("some.key") == "from-env"
assert ctx.config().get("some.key") == "from-env"
assert ctx.config().get("missing") is None
print("ok")
"""
    assert run_clean(code, env={"QELT_SOME__KEY": "from-env"}).stdout.strip() == "ok"


def test_contexts_leave_no_threads_behind(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = thread_ids()
    for _ in range(50):
        ctx = QELTServiceContext()
        ctx.logger()
        del ctx
    # A joined thread can linger in /proc for a moment after the join.
    assert wait_until(lambda: thread_ids() <= before)
    contexts = [QELTServiceContext() for _ in range(5)]
    assert len(thread_ids() - before) == 5
    del contexts
    assert wait_until(lambda: thread_ids() <= before)
    assert not (tmp_path / ".qel").exists()


def test_fs_returns_a_new_copy_each_time(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ctx = QELTServiceContext()
    a, b = ctx.fs(), ctx.fs()
    assert a is not b
    assert a.get_project_root() == b.get_project_root() == os.getcwd()
