import json
import os
import pathlib
import subprocess
import sys

import pytest
from conftest import module_env

import qelt

ROOT = pathlib.Path(__file__).resolve().parents[2]


def sync(name, priority=0, deps=()):
    m = qelt.QELTPythonServiceModule(name)
    m.priority = priority
    m.dependencies = list(deps)
    return m


def async_(name, priority=0, deps=()):
    m = qelt.QELTPythonAsyncServiceModule(name)
    m.priority = priority
    m.dependencies = list(deps)
    return m


def adapter(name):
    return qelt.QELTPythonModuleAdapter(name)


def run_and_summary(builder):
    runtime = builder.build()
    assert runtime.run() is None
    return json.loads(pathlib.Path(".qel/observability/lifecycle_analytics.json").read_text())


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for key in list(os.environ):
        if key.startswith("QELT_"):
            monkeypatch.delenv(key)
    return tmp_path


def test_empty_builder_runs_in_an_empty_folder(run_python, tmp_path):
    code = "import qelt\nprint(qelt.QELTAppBuilder().build().run())\n"
    out = run_python(code, cwd=tmp_path).stdout
    assert out.strip() == "None"
    summary = json.loads((tmp_path / ".qel/observability/lifecycle_analytics.json").read_text())
    assert list(summary) == ["per_kind", "per_module", "per_phase", "timestamp", "total_events"]
    assert set(summary["per_module"]) == {"QELT.LogAnalytics", "QELT.LifecycleObserver"}
    log = (tmp_path / ".qel/logs/qel.log").read_text()
    # Every emission the observer saw is in the file once the process has exited.
    lifecycle = [line for line in log.splitlines() if "QELT.Lifecycle " in line]
    # The observer registers in its own init, which is the last one here.
    assert "kind=AfterModulesInit module=- phase=-" in lifecycle[0]
    assert "kind=AfterModulesShutdown module=- phase=-" in lifecycle[-2]
    assert "kind=Shutdown module=- phase=-" in lifecycle[-1]


def test_methods_return_none_and_cannot_be_chained():
    b = qelt.QELTAppBuilder()
    results = [
        b.with_config("config/x.yaml"),
        b.with_logging(qelt.QELTLogConfig()),
        b.with_observability(qelt.QELTObservabilityConfig()),
        b.with_module(sync("a")),
        b.with_python_module(adapter("b")),
        b.with_async_module(async_("c")),
        b.with_qel_module(adapter("d")),
        b.with_modules([]),
        b.with_async_modules(()),
        b.with_qel_modules([]),
    ]
    assert results == [None] * len(results)
    with pytest.raises(AttributeError):
        qelt.QELTAppBuilder().with_config("x").build()


def test_order_of_user_and_builtin_modules(in_tmp):
    b = qelt.QELTAppBuilder()
    b.with_module(sync("A"))
    b.with_async_module(async_("B"))
    b.with_qel_module(adapter("C"))
    b.with_module(sync("early", priority=1))
    b.with_module(sync("late", priority=-1))
    runtime = b.build()
    runtime.run()
    del runtime  # the last logger handle: the queued lines are written now
    log = (in_tmp / ".qel/logs/qel.log").read_text()
    order = [line.split("module=")[1].split()[0] for line in log.splitlines() if 'phase=start"' in line]
    assert order == ["early", "A", "B", "C", "QELT.LogAnalytics", "QELT.LifecycleObserver", "late"]


@pytest.mark.parametrize(
    "calls,error",
    [
        (lambda b: b.with_module(sync("api", deps=["cache"])), "Module api depends on missing module: cache"),
        (lambda b: b.with_module(sync("x", deps=["qelt.loganalytics"])), "Module x depends on missing module: qelt.loganalytics"),
        (lambda b: (b.with_module(sync("p", deps=["q"])), b.with_module(sync("q", deps=["p"]))), "Circular dependency detected: "),
    ],
)
def test_dependency_errors_and_the_builder_is_emptied(calls, error):
    b = qelt.QELTAppBuilder()
    calls(b)
    with pytest.raises(RuntimeError) as info:
        b.build()
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith(error)
    # Emptied by the failed build: the next build has only the built-in modules.
    summary = run_and_summary(b)
    assert set(summary["per_module"]) == {"QELT.LogAnalytics", "QELT.LifecycleObserver"}


def test_builtin_modules_can_be_dependencies():
    b = qelt.QELTAppBuilder()
    b.with_module(sync("reporter", deps=["QELT.LogAnalytics", "QELT.LifecycleObserver"]))
    summary = run_and_summary(b)
    assert "reporter" in summary["per_module"]


def test_successful_build_empties_the_builder():
    b = qelt.QELTAppBuilder()
    b.with_modules([sync("one"), sync("two")])
    first = run_and_summary(b)
    assert {"one", "two"} <= set(first["per_module"])
    second = run_and_summary(b)
    assert set(second["per_module"]) == {"QELT.LogAnalytics", "QELT.LifecycleObserver"}


@pytest.mark.parametrize(
    "call,argument",
    [
        (lambda b: b.with_config(b"path"), "config_path"),
        (lambda b: b.with_logging(qelt.QELTConfig()), "logging_config"),
        (lambda b: b.with_observability(None), "observability_config"),
        (lambda b: b.with_module(async_("x")), "module"),
        (lambda b: b.with_async_module(sync("x")), "module"),
        (lambda b: b.with_python_module(sync("x")), "module"),
        (lambda b: b.with_modules("ab"), "modules"),
        (lambda b: b.with_modules([sync("ok"), async_("wrong")]), "modules"),
        (lambda b: b.with_async_modules([async_("ok"), sync("wrong")]), "modules"),
        (lambda b: b.with_qel_modules([adapter("ok"), 3]), "modules"),
    ],
)
def test_wrong_argument_types_append_nothing(call, argument):
    b = qelt.QELTAppBuilder()
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(b)
    summary = run_and_summary(b)
    assert set(summary["per_module"]) == {"QELT.LogAnalytics", "QELT.LifecycleObserver"}


def test_modules_are_copied_when_added():
    m = sync("original")
    b = qelt.QELTAppBuilder()
    b.with_module(m)
    m.name = "changed"
    summary = run_and_summary(b)
    assert "original" in summary["per_module"] and "changed" not in summary["per_module"]


def test_with_config_replaces_the_default_files(in_tmp):
    (in_tmp / "config").mkdir()
    (in_tmp / "config" / "qel.json").write_text(json.dumps({"fs": {"app_data_root": "default-root"}}))
    (in_tmp / "mine.json").write_text(json.dumps({"fs": {"app_data_root": "given-root"}}))
    b = qelt.QELTAppBuilder()
    b.with_config("mine.json")
    b.build().run()
    assert (in_tmp / "given-root/observability/lifecycle_analytics.json").exists()
    assert not (in_tmp / "default-root").exists()
    # Without with_config the default files are read.
    qelt.QELTAppBuilder().build().run()
    assert (in_tmp / "default-root/observability/lifecycle_analytics.json").exists()


def test_folder_at_a_configuration_path_fails_the_build(in_tmp):
    (in_tmp / "settings.yaml").mkdir()
    b = qelt.QELTAppBuilder()
    b.with_config("settings.yaml")
    with pytest.raises(RuntimeError, match="^IO error: "):
        b.build()
    (in_tmp / "config" / "qel.yaml").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="^IO error: "):
        qelt.QELTAppBuilder().build()


def test_absolute_app_data_root_from_the_environment(run_python, tmp_path):
    target = tmp_path / "abs" / "dir"
    code = "import qelt\nqelt.QELTAppBuilder().build().run()\n"
    run_python(code, cwd=tmp_path, env={"QELT_FS__APP_DATA_ROOT": str(target)})
    assert (target / "observability" / "lifecycle_analytics.json").exists()
    assert not (tmp_path / ".qel").exists()


def test_with_logging_overrides_the_log_keys(run_python, tmp_path):
    code = (
        "import qelt\n"
        "cfg = qelt.QELTLogConfig()\n"
        "cfg.set_json_format(True)\n"
        "b = qelt.QELTAppBuilder()\n"
        "b.with_logging(cfg)\n"
        "b.build().run()\n"
    )
    run_python(code, cwd=tmp_path, env={"QELT_LOG__FORMAT": "text", "QELT_LOG__FILE_NAME": "other.log"})
    lines = (tmp_path / ".qel/logs/qel.log").read_text().splitlines()
    assert lines and all(json.loads(line)["target"] for line in lines)
    assert not (tmp_path / ".qel/logs/other.log").exists()


def test_failed_build_leaves_no_thread(run_python, tmp_path):
    code = (
        "import qelt\n"
        "from conftest import thread_ids, wait_until\n"
        "before = thread_ids()\n"
        "for _ in range(5):\n"
        "    b = qelt.QELTAppBuilder()\n"
        "    m = qelt.QELTPythonServiceModule('api'); m.dependencies = ['cache']\n"
        "    b.with_module(m)\n"
        "    try:\n"
        "        b.build()\n"
        "    except RuntimeError:\n"
        "        pass\n"
        "# A joined thread can linger in /proc for a moment after the join.\n"
        "print(wait_until(lambda: thread_ids() <= before), sorted(thread_ids() - before))\n"
    )
    assert run_python(code, cwd=tmp_path).stdout.split() == ["True", "[]"]


def test_example_application(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "app.py")],
        cwd=tmp_path,
        env=module_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "run() returned: None" in out
    # database (priority 10) and the built-in modules are ready first; cache and api follow their dependency.
    assert "module order: database, QELT.LogAnalytics, QELT.LifecycleObserver, api, cache" in out
    assert "A build with a missing dependency fails: Module reports depends on missing module: billing" in out
    summary = json.loads((tmp_path / ".qel/observability/lifecycle_analytics.json").read_text())
    assert summary["per_module"] == {"QELT.LifecycleObserver": 7, "QELT.LogAnalytics": 3, "api": 8, "cache": 7, "database": 3}
    assert summary["total_events"] == 33
