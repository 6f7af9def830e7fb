"""Log levels, log configuration and the logger pipeline, seen from Python.

Python cannot log through a logger; the lines in these tests come from the
lifecycle code (an application built and run with QELTAppBuilder), which logs
one line per hook emission through the context's logger.
"""

import inspect
import json
import math
import os
import re
import time

import pytest
from conftest import assert_enum_members, run_snippet, thread_ids, wait_until

import qelt
from qelt import QELTLogConfig, QELTLogger, QELTLogLevel


def read_lines(path):
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


def build_app(config=None):
    builder = qelt.QELTAppBuilder()
    if config is not None:
        builder.with_logging(config)
    return builder.build()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh working folder without configuration files or QELT_ variables."""
    for name in list(os.environ):
        if name.startswith("QELT_"):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ---------------------------------------------------------------- QELTLogLevel


def test_log_level_members():
    members = [("Debug", 0), ("Info", 1), ("Warn", 2), ("Error", 3)]
    assert_enum_members(QELTLogLevel, [n for n, _ in members])
    assert [n for n in vars(QELTLogLevel) if n in dict(members)] == [n for n, _ in members]
    assert QELTLogLevel.__doc__ == (
        "Log level definition.\n\n"
        "This enum defines the supported log levels in QELT, ordered by severity from lowest to highest.")
    with pytest.raises(TypeError):
        QELTLogLevel()


# ---------------------------------------------------------------- QELTLogConfig


def test_log_config_defaults_and_docs():
    c = QELTLogConfig()
    assert (c.get_level(), c.get_file_name(), c.get_rotate_when(), c.get_max_bytes()) == ("info", "qel.log", "size", 10485760)
    assert c.get_sampling_default() == 1.0
    assert (c.get_console_enabled(), c.get_file_enabled(), c.get_json_format()) == (True, True, False)
    assert QELTLogConfig.__doc__ == (
        "Public logging configuration class.\n\n"
        "This struct defines the configuration options for the QELT logging system, including\n"
        "log level, output formats, sampling, and log rotation settings.")
    assert str(inspect.signature(QELTLogConfig)) == "()"
    methods = [n for n in vars(QELTLogConfig) if not n.startswith("_")]
    assert methods == [
        "set_level", "get_level", "set_console_enabled", "get_console_enabled", "set_file_enabled",
        "get_file_enabled", "set_file_name", "get_file_name", "set_json_format", "get_json_format",
        "set_rotate_when", "get_rotate_when", "set_max_bytes", "get_max_bytes", "set_sampling_default",
        "get_sampling_default",
    ]
    assert QELTLogConfig.set_sampling_default.__doc__ == "Set sampling default from Python"
    assert QELTLogConfig.set_sampling_default.__text_signature__ == "($self, sampling_default)"
    assert str(inspect.signature(QELTLogConfig.set_level)) == "(self, /, level)"


@pytest.mark.parametrize("text, level", [
    ("debug", "debug"), ("INFO", "info"), ("Warn", "warn"), ("WARNING", "warn"), ("warning", "warn"),
    ("ErRoR", "error"),
])
def test_set_level_accepts_names_in_any_case(text, level):
    c = QELTLogConfig()
    assert c.set_level(text) is None
    assert c.get_level() == level


@pytest.mark.parametrize("text", [" info", "info ", "", "verbose", "warnings", "ERR"])
def test_set_level_refuses_other_texts_and_keeps_the_level(text):
    c = QELTLogConfig()
    c.set_level("error")
    with pytest.raises(ValueError) as e:
        c.set_level(text)
    assert str(e.value) == "Invalid log level: " + text
    assert type(e.value) is ValueError
    assert c.get_level() == "error"


@pytest.mark.parametrize("value, stored", [
    (0.1, 0.10000000149011612), (0.0, 0.0), (1.0, 1.0), (0, 0.0), (1, 1.0), (0.5, 0.5),
    (1.00000001, 1.0),  # its single-precision value is 1.0
])
def test_sampling_default_is_stored_in_single_precision(value, stored):
    c = QELTLogConfig()
    assert c.set_sampling_default(value) is None
    assert c.get_sampling_default() == stored


@pytest.mark.parametrize("value", [-0.5, 1.5, math.nan, math.inf, -math.inf, 1e300, -1.0])
def test_sampling_default_out_of_range_keeps_the_old_value(value):
    c = QELTLogConfig()
    c.set_sampling_default(0.25)
    with pytest.raises(ValueError) as e:
        c.set_sampling_default(value)
    assert str(e.value) == "Sampling default must be between 0.0 and 1.0"
    assert c.get_sampling_default() == 0.25


def test_setters_store_copies_and_texts_unchanged():
    c = QELTLogConfig()
    for value in ("", " spaced name.log ", "/abs/path.log", "日志.log"):
        c.set_file_name(value)
        assert c.get_file_name() == value
    for rule in ("SIZE", "size ", "anything"):
        c.set_rotate_when(rule)
        assert c.get_rotate_when() == rule
    for n in (0, 1, 2**64 - 1):
        c.set_max_bytes(n)
        assert c.get_max_bytes() == n
    for setter, getter in (("set_console_enabled", "get_console_enabled"), ("set_file_enabled", "get_file_enabled"),
                           ("set_json_format", "get_json_format")):
        for flag in (True, False):
            getattr(c, setter)(flag)
            assert getattr(c, getter)() is flag


@pytest.mark.parametrize("method, value, error", [
    ("set_max_bytes", -1, OverflowError),
    ("set_max_bytes", 2**64, OverflowError),
    ("set_max_bytes", 1.0, TypeError),
    ("set_level", b"info", TypeError),
    ("set_file_name", None, TypeError),
    ("set_json_format", 1, TypeError),
    ("set_console_enabled", None, TypeError),
    ("set_sampling_default", "0.5", TypeError),
])
def test_setter_argument_types(method, value, error):
    c = QELTLogConfig()
    before = [c.get_max_bytes(), c.get_level(), c.get_file_name(), c.get_json_format(), c.get_sampling_default()]
    with pytest.raises(error) as e:
        getattr(c, method)(value)
    if error is TypeError:
        param = inspect.signature(getattr(c, method)).parameters
        assert f"argument '{list(param)[0]}'" in str(e.value)
    assert before == [c.get_max_bytes(), c.get_level(), c.get_file_name(), c.get_json_format(),
                      c.get_sampling_default()]


# ---------------------------------------------------------------- QELTLogger


def test_logger_class_surface(tmp_path):
    assert QELTLogger.__doc__ == (
        "Public-facing logger class.\n\n"
        "This struct provides the public API for logging in QELT, wrapping the internal `LoggerImpl`.")
    assert str(inspect.signature(QELTLogger)) == "(config, fs)"
    assert [n for n in dir(QELTLogger) if not n.startswith("_")] == []
    fs = qelt.QELTFileSystem(str(tmp_path))
    with pytest.raises(TypeError, match="argument 'config'"):
        QELTLogger("config", fs)
    with pytest.raises(TypeError, match="argument 'fs'"):
        QELTLogger(QELTLogConfig(), str(tmp_path))


def test_logger_thread_ends_with_the_logger_and_idle_logger_writes_nothing(tmp_path):
    fs = qelt.QELTFileSystem(str(tmp_path))
    before = thread_ids()
    loggers = [QELTLogger(QELTLogConfig(), fs) for _ in range(20)]
    assert len(thread_ids() - before) == 20
    del loggers
    assert wait_until(lambda: thread_ids() <= before)  # a joined thread can linger in /proc briefly
    assert not (tmp_path / ".qel").exists()


# ---------------------------------------------------------------- the pipeline, through an application run


LINE = re.compile(r'^\d+\.\d{3}Z \[INFO\] (QELT\.\w+) event=\1 - "(.*)" ctx=\{ event="\1" \}$')


def test_lines_reach_the_file_while_the_process_lives(workdir):
    runtime = build_app()
    runtime.run()
    log = workdir / ".qel" / "logs" / "qel.log"

    def shutdown_written():
        # The flush writes in pieces, so a reader can catch a line half
        # written: wait for the whole of the last one.
        text = log.read_text(encoding="utf-8") if log.exists() else ""
        return text.endswith("\n") and "kind=Shutdown " in text.splitlines()[-1]

    assert wait_until(shutdown_written)
    lines = read_lines(log)
    for line in lines:
        assert LINE.match(line), line
    assert ' [INFO] QELT.Lifecycle event=QELT.Lifecycle - "kind=Shutdown module=- phase=-" ' in lines[-1]
    summary = workdir / ".qel" / "observability" / "lifecycle_analytics.json"
    assert any(f'- "summary_path={summary}"' in line for line in lines)
    del runtime


def test_json_lines_parse_and_keep_key_order(workdir):
    config = QELTLogConfig()
    config.set_json_format(True)
    runtime = build_app(config)
    runtime.run()
    del runtime  # the last handle: final flush
    lines = read_lines(workdir / ".qel" / "logs" / "qel.log")
    assert lines
    for line in lines:
        pairs = json.loads(line, object_pairs_hook=lambda p: p)
        assert [k for k, _ in pairs] == ["event", "level", "message", "target", "timestamp"]
        record = dict(pairs)
        assert record["event"] == record["target"]
        assert record["message"].startswith('"') and record["message"].endswith('"')
        assert re.fullmatch(r"\d+\.\d{3}Z", record["timestamp"])
        assert line == json.dumps(record, separators=(",", ":"), ensure_ascii=False)


def test_a_burst_of_many_entries_is_written(workdir, monkeypatch):
    def run_app(folder, runs):
        folder.mkdir()
        monkeypatch.chdir(folder)
        runtime = build_app()
        for _ in range(runs):
            runtime.run()
        return runtime, folder / ".qel" / "logs" / "qel.log"

    # Reference: dropping the runtime makes the final flush, so its file holds
    # every entry of the runs.
    reference, log = run_app(workdir / "reference", 40)
    del reference
    expected = len(read_lines(log))
    assert expected >= 1000
    # The same runs with the logger alive: the flush thread writes them all.
    runtime, log = run_app(workdir / "alive", 40)
    assert wait_until(lambda: len(read_lines(log)) == expected)
    del runtime


@pytest.mark.parametrize("change", [
    lambda c: c.set_sampling_default(0.0),  # the lifecycle targets have no fixed rate
    lambda c: c.set_level("warn"),  # the lifecycle lines are at Info
    lambda c: c.set_file_enabled(False),
])
def test_settings_that_keep_lifecycle_lines_out_of_the_file(workdir, change):
    config = QELTLogConfig()
    change(config)
    runtime = build_app(config)
    runtime.run()
    del runtime
    assert (workdir / ".qel" / "observability").is_dir()
    assert not (workdir / ".qel" / "logs").exists()


def test_config_changes_after_build_do_not_reach_the_logger(workdir):
    config = QELTLogConfig()
    runtime = build_app(config)
    config.set_level("error")
    config.set_file_name("other.log")
    runtime.run()
    del runtime
    assert read_lines(workdir / ".qel" / "logs" / "qel.log")
    assert not (workdir / ".qel" / "logs" / "other.log").exists()


@pytest.mark.parametrize("rule, rotates", [("SIZE", True), ("size", True), ("size ", False)])
def test_rotation_by_size(workdir, rule, rotates):
    config = QELTLogConfig()
    config.set_rotate_when(rule)
    config.set_max_bytes(1)
    runtime = build_app(config)
    log = workdir / ".qel" / "logs" / "qel.log"
    runtime.run()
    assert wait_until(lambda: log.exists())
    time.sleep(0.01)  # rotated names carry the time in milliseconds
    runtime.run()
    del runtime
    rotated = [p.name for p in log.parent.iterdir() if p.name != "qel.log"]
    if rotates:
        assert rotated and all(re.fullmatch(r"qel\.log\.\d{13}", name) for name in rotated)
    else:
        assert rotated == []
    assert log.exists()


def test_entries_logged_just_before_exit_reach_the_file(workdir):
    # The runtime stays referenced by the module until the interpreter exits;
    # the exit hook makes the final flush.
    run_snippet("import qelt\nb = qelt.QELTAppBuilder()\nrt = b.build()\nrt.run()\nrt.run()\n", workdir)
    lines = read_lines(workdir / ".qel" / "logs" / "qel.log")
    shutdowns = [line for line in lines if '"kind=Shutdown module=- phase=-"' in line]
    assert len(shutdowns) == 2
    assert lines[-1] == shutdowns[-1]


def run_script(workdir, code, timeout):
    return run_snippet(code, workdir, timeout=timeout)


def test_a_forked_child_logs_through_loggers_made_before_the_fork(workdir):
    # Four loggers on one file exist before the fork; the parent has just run
    # (its lines still queued) and the child runs once more through the same
    # logger, then exits normally. The child's lines reach the file, nobody's
    # twice, and the child's exit waits for no thread of the parent.
    code = (
        "import os, sys, time, qelt\n"
        "runtimes = [qelt.QELTAppBuilder().build() for _ in range(4)]\n"
        "runtimes[0].run()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    runtimes[0].run()\n"
        "    sys.exit(0)\n"
        "start = time.monotonic()\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print(os.waitstatus_to_exitcode(status), time.monotonic() - start)\n"
    )
    (workdir / "forked").mkdir()
    code_out = run_script(workdir / "forked", code, timeout=120).stdout.split()
    assert code_out[0] == "0"
    assert float(code_out[1]) < 10.0  # a hang check: four stale threads used to cost 5 s each
    # The same two runs without a fork give the lines to expect.
    (workdir / "reference").mkdir()
    run_script(workdir / "reference", "import qelt\nrt = qelt.QELTAppBuilder().build()\nrt.run()\nrt.run()\n",
               timeout=120)

    def messages(folder):
        lines = read_lines(folder / ".qel" / "logs" / "qel.log")
        return sorted(line.split(" - ", 1)[1].replace(str(folder), "<folder>") for line in lines)

    expected = messages(workdir / "reference")
    assert len([m for m in expected if m.startswith('"kind=Shutdown ')]) == 2
    assert messages(workdir / "forked") == expected


def test_a_fifo_as_log_file_is_dropped_without_stalling(workdir):
    # Nobody reads the pipe. Dropped loggers and the live ones at exit used to
    # wait 5 s each for a flush thread stuck opening it.
    code = (
        "import os, qelt\n"
        "os.mkfifo('pipe.log')\n"
        "config = qelt.QELTLogConfig()\n"
        "config.set_file_name(os.path.abspath('pipe.log'))\n"
        "def build():\n"
        "    b = qelt.QELTAppBuilder()\n"
        "    b.with_logging(config)\n"
        "    return b.build()\n"
        "for _ in range(3):\n"
        "    rt = build()\n"
        "    rt.run()\n"
        "    del rt\n"
        "live = [build() for _ in range(3)]\n"
        "for rt in live:\n"
        "    rt.run()\n"
    )
    run_script(workdir, code, timeout=15)
    assert (workdir / "pipe.log").is_fifo()
    assert list((workdir / ".qel" / "logs").iterdir()) == []


def test_a_file_name_with_nul_writes_no_file(workdir):
    config = QELTLogConfig()
    config.set_file_name("other.log\0x")
    runtime = build_app(config)
    runtime.run()
    del runtime  # the final flush fails like any unusable target
    logs = workdir / ".qel" / "logs"
    assert not logs.exists() or list(logs.iterdir()) == []
