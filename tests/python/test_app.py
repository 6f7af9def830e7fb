"""Module wrappers and the lifecycle runtime, seen from Python."""

import inspect
import json
import textwrap

import pytest
from conftest import run_snippet

import qelt

MODULE_CLASSES = [
    qelt.QELTPythonModule,
    qelt.QELTPythonServiceModule,
    qelt.QELTPythonAsyncServiceModule,
    qelt.QELTPythonModuleAdapter,
]
PROPERTIES = ["name", "is_critical", "priority", "dependencies"]


# ---------------------------------------------------------------- wrappers


@pytest.mark.parametrize("cls", MODULE_CLASSES)
def test_wrapper_defaults(cls):
    for module in (cls("db"), cls(name="db")):
        assert module.name == "db"
        assert module.is_critical is True
        assert module.priority == 0
        assert module.dependencies == []
    assert inspect.signature(cls) == inspect.signature(lambda name: None)
    assert sorted(p for p in dir(cls) if not p.startswith("_")) == sorted(PROPERTIES)


@pytest.mark.parametrize("cls", MODULE_CLASSES)
def test_wrapper_copies_in_and_out(cls):
    module = cls("api")
    deps = ["db", "cache"]
    module.dependencies = deps
    deps.append("later")
    read = module.dependencies
    assert read == ["db", "cache"]
    read.append("x")
    assert module.dependencies == ["db", "cache"]
    assert module.dependencies is not module.dependencies

    module.dependencies = ("a", "b")
    assert module.dependencies == ["a", "b"]
    module.priority = -(2**31)
    assert module.priority == -(2**31)
    module.priority = 2**31 - 1
    assert module.priority == 2**31 - 1
    module.is_critical = False
    assert module.is_critical is False
    module.name = "renamed"
    assert module.name == "renamed"


@pytest.mark.parametrize("cls", MODULE_CLASSES)
@pytest.mark.parametrize(
    "prop, value, exc",
    [
        ("is_critical", 1, TypeError),
        ("is_critical", None, TypeError),
        ("priority", 2**31, OverflowError),
        ("priority", -(2**31) - 1, OverflowError),
        ("priority", 1.5, TypeError),
        ("priority", True, TypeError),
        ("dependencies", "ab", TypeError),
        ("dependencies", ["a", 1], TypeError),
        ("dependencies", None, TypeError),
        ("name", b"db", TypeError),
        ("name", None, TypeError),
    ],
)
def test_wrapper_setter_errors_keep_the_value(cls, prop, value, exc):
    module = cls("db")
    module.dependencies = ["x"]
    before = getattr(module, prop)
    with pytest.raises(exc) as info:
        setattr(module, prop, value)
    if exc is TypeError:
        assert prop in str(info.value)
    assert getattr(module, prop) == before


@pytest.mark.parametrize("cls", MODULE_CLASSES)
@pytest.mark.parametrize("prop", PROPERTIES)
def test_wrapper_properties_cannot_be_deleted(cls, prop):
    module = cls("db")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(module, prop)
    assert hasattr(module, prop)


@pytest.mark.parametrize("cls", MODULE_CLASSES)
def test_wrapper_constructor_and_final_class(cls):
    with pytest.raises(TypeError):
        cls(b"db")
    with pytest.raises(TypeError):
        cls()
    # No Python phase method can be attached: the class is final and its
    # instances carry no attribute dictionary.
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        cls("db").start = lambda ctx: None


def test_runtime_class_shape():
    with pytest.raises(TypeError):
        qelt.QELTAppRuntime()
    assert qelt.QELTAppRuntime.run.__text_signature__ == "($self)"
    assert qelt.QELTAppRuntime.get_context.__text_signature__ == "($self)"


# ---------------------------------------------------------------- runs started from Python

# Runs `body` in a fresh interpreter in `cwd` with no QELT_ variables, so the
# logger's final flush at exit has happened when it returns.
def run_script(cwd, body, env=None):
    return run_snippet("import json, qelt\n" + textwrap.dedent(body), cwd, env=env, clean=True).stdout


def lifecycle_lines(root):
    text = (root / ".qel" / "logs" / "qel.log").read_text()
    lines = [line for line in text.splitlines() if " [INFO] QELT.Lifecycle " in line]
    return [line.split(' - "', 1)[1].split('" ctx={', 1)[0] for line in lines]


def test_run_logs_every_emission_and_counts_one_run(tmp_path):
    out = run_script(
        tmp_path,
        """
        builder = qelt.QELTAppBuilder()
        api = qelt.QELTPythonServiceModule("api")
        api.priority = 5
        builder.with_module(api)
        worker = qelt.QELTPythonAsyncServiceModule("worker")
        worker.dependencies = ["api"]
        builder.with_async_module(worker)
        runtime = builder.build()
        summary = ".qel/observability/lifecycle_analytics.json"
        results = []
        for _ in range(2):
            assert runtime.run() is None
            with open(summary) as f:
                results.append(json.load(f))
        print(json.dumps(results))
        """,
    )
    first, second = json.loads(out)
    assert sorted(first) == ["per_kind", "per_module", "per_phase", "timestamp", "total_events"]

    # Order: api, QELT.LogAnalytics, QELT.LifecycleObserver, then worker.
    # Counted from the analytics module's init to its own after_shutdown: the
    # init emissions of the observer and worker, 2 stages, 4 x 3 start
    # emissions, a stage, worker's 4 asynchronous start emissions, 2 stages,
    # the observer's 3 shutdown emissions.
    assert first["total_events"] == 2 + 2 + 12 + 1 + 4 + 2 + 3
    assert first["per_module"] == {
        "QELT.LifecycleObserver": 1 + 3 + 3,
        "QELT.LogAnalytics": 3,
        "api": 3,
        "worker": 1 + 3 + 4,
    }
    assert "Startup" not in first["per_kind"]
    # The second summary adds what followed the first one (the shutdown of the
    # analytics module and api, four stages, worker's asynchronous shutdown
    # and Shutdown) and the second run up to the same point, each once.
    after_first = 3 + 3 + 4 + 3
    second_run = 2 + 4 + 2 + 12 + 1 + 4 + 1 + 1 + 3
    assert second["total_events"] == first["total_events"] + after_first + second_run
    assert second["per_kind"]["Startup"] == 1
    assert second["per_kind"]["Shutdown"] == 1
    assert second["per_module"]["worker"] == 8 + 3 + 1 + 3 + 4

    lines = lifecycle_lines(tmp_path)
    # First run: everything after the observer's init; second run: everything.
    shutdown = 1 + 9 + 2 + 3 + 2  # stage, 3 x 3 sync, 2 stages, worker's 3, 2 stages
    first_run = 1 + 2 + 12 + 1 + 4 + 1 + shutdown
    all_of_a_run = 2 + 4 + 2 + 12 + 1 + 4 + 1 + shutdown
    assert len(lines) == first_run + all_of_a_run
    assert lines[0] == "kind=BeforeModulesInit module=worker phase=init"
    assert "kind=BeforeModulesStart module=api phase=start" in lines
    assert "kind=BeforeModulesStart module=worker phase=async_start" in lines
    assert "kind=BeforeModulesShutdown module=worker phase=async_after_shutdown" in lines
    assert lines.count("kind=Startup module=- phase=-") == 1
    assert lines[-1] == "kind=Shutdown module=- phase=-"


def test_run_with_analytics_disabled_writes_no_summary(tmp_path):
    run_script(
        tmp_path,
        """
        runtime = qelt.QELTAppBuilder().build()
        assert runtime.run() is None
        """,
        env={"QELT_ANALYTICS__ENABLED": " Off "},
    )
    assert not (tmp_path / ".qel" / "observability" / "lifecycle_analytics.json").exists()
    assert lifecycle_lines(tmp_path)[-1] == "kind=Shutdown module=- phase=-"


def test_folder_at_summary_path_is_logged_and_run_succeeds(tmp_path):
    (tmp_path / ".qel" / "observability" / "lifecycle_analytics.json").mkdir(parents=True)
    run_script(
        tmp_path,
        """
        runtime = qelt.QELTAppBuilder().build()
        assert runtime.run() is None
        assert runtime.run() is None
        """,
    )
    text = (tmp_path / ".qel" / "logs" / "qel.log").read_text()
    errors = [line for line in text.splitlines() if " [ERROR] QELT.Runtime " in line]
    # The module is marked failed, so the second run leaves it alone.
    assert len(errors) == 1
    assert '"module=QELT.LogAnalytics phase=after_shutdown error=atomic_write_text rename failed: ' in errors[0]


def test_get_context_shares_the_runtime_parts(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    runtime = qelt.QELTAppBuilder().build()
    context = runtime.get_context()
    assert isinstance(context, qelt.QELTServiceContext)
    assert context is not runtime.get_context()
    assert context.fs().get_app_dir() == str(tmp_path / ".qel")
    assert runtime.run() is None
    assert (tmp_path / ".qel" / "observability" / "lifecycle_analytics.json").is_file()
