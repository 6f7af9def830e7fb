import json
import locale
import math
import os
import textwrap
import tomllib

import pytest
import yaml

import qelt


# ---------------------------------------------------------------- QELTConfig


def make(**pairs):
    c = qelt.QELTConfig()
    for k, v in pairs.items():
        c.set(k, v)
    return c


@pytest.mark.parametrize(
    "text, want",
    [
        (" 42 ", 42),
        ("+7", 7),
        ("-1", None),
        ("0x10", None),
        ("4 2", None),
        ("", None),
        ("3.0", None),
        (str(2**64 - 1), 2**64 - 1),
        (str(2**64), None),
        ("\u00a012\u3000", 12),
    ],
)
def test_get_usize(text, want):
    assert make(k=text).get_usize("k") == want


GET_F64_CASES = [
    (".5", 0.5),
    (" 0.25 ", 0.25),
    ("1e3", 1000.0),
    ("inf", math.inf),
    ("-Infinity", -math.inf),
    ("1e39", 1e39),
    ("1e400", math.inf),
    ("1e-50", 1e-50),
    ("\u30002.5\u00a0", 2.5),
    ("abc", None),
    ("", None),
    ("0x1p3", None),
    ("1,5", None),
]


@pytest.mark.parametrize("text, want", GET_F64_CASES)
def test_get_f64(text, want):
    assert make(k=text).get_f64("k") == want


def test_get_f64_ignores_the_process_locale(decimal_locale):
    point = locale.localeconv()["decimal_point"]
    cases = GET_F64_CASES + [("-1e-400", -0.0), (f"1{point}5", None)]
    assert [make(k=text).get_f64("k") for text, _ in cases] == [want for _, want in cases]
    assert math.copysign(1.0, make(k="-1e-400").get_f64("k")) == -1.0


def test_get_f64_nan():
    for text in ("nan", "NaN", " -NAN "):
        value = make(k=text).get_f64("k")
        assert isinstance(value, float) and math.isnan(value)


def test_reading_never_changes_the_text_and_absent_keys_give_none():
    c = make(k=" 42 ", empty="")
    assert c.get_usize("k") == 42
    assert c.get("k") == " 42 "
    assert c.get("empty") == ""
    assert c.contains("empty") is True
    assert c.get("missing") is None
    assert c.get_f64("missing") is None
    assert c.get_usize("missing") is None
    assert c.contains("missing") is False


def test_set_replaces_and_len_counts_keys():
    c = qelt.QELTConfig()
    assert c.len() == 0 and c.keys() == [] and c.values() == []
    c.set("a", "1")
    c.set("", "empty key")
    c.set("a", "2")
    assert c.len() == 2
    assert c.get("a") == "2"
    assert c.get("") == "empty key"


def test_keys_and_values_match_and_are_new_lists():
    c = qelt.QELTConfig()
    for i in range(100):
        c.set(f"key{i}", f"value{i}")
    keys, values = c.keys(), c.values()
    assert len(keys) == len(values) == 100
    assert all(v == "value" + k[3:] for k, v in zip(keys, values))
    keys.clear()
    assert c.len() == 100 and c.keys() is not c.keys()


def test_no_container_protocol():
    c = make(a="1")
    with pytest.raises(TypeError):
        len(c)
    with pytest.raises(TypeError):
        "a" in c
    with pytest.raises(TypeError):
        iter(c)
    with pytest.raises(TypeError):
        c["a"]


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.set(b"k", "v"),
        lambda c: c.set("k", b"v"),
        lambda c: c.get(b"k"),
        lambda c: c.get_f64(1),
        lambda c: c.get_usize(None),
        lambda c: c.contains(b"k"),
    ],
)
def test_non_str_arguments_are_refused(call):
    c = make(k="v")
    with pytest.raises(TypeError, match="argument '(key|value)'"):
        call(c)
    assert c.keys() == ["k"] and c.get("k") == "v"


def test_docs():
    assert qelt.QELTConfig.__doc__.startswith("Basic configuration storage with typed access methods.")
    assert qelt.QELTConfig.get.__text_signature__ == "($self, key)"
    assert qelt.QELTConfigManager.add_environment_source.__doc__.endswith(
        "Example: `QELT_DATABASE__HOST` becomes `database.host`"
    )


# ---------------------------------------------------------------- QELTConfigManager


def test_new_manager_answers_none():
    m = qelt.QELTConfigManager()
    m.add_file_source("/nonexistent/qel.yaml")
    m.add_environment_source()
    assert m.get("anything") is None
    with pytest.raises(TypeError):
        m.add_file_source(b"qel.yaml")


# The loaded configuration is reached through a service context, which loads
# config/qel.{yaml,yml,toml,json} under the working directory and then the
# environment. Each case runs in a fresh interpreter so the environment is its own.
MODULE_PATH = {"PYTHONPATH": os.pathsep.join([os.path.dirname(os.path.abspath(qelt.__file__)), os.environ.get("PYTHONPATH", "")])}
DUMP = "import json, qelt; c = qelt.QELTServiceContext().config(); print(json.dumps({k: c.get(k) for k in KEYS}))"


def loaded(run_python, tmp_path, keys, files=None, env=None, locale_name=None):
    config = tmp_path / "config"
    config.mkdir(exist_ok=True)
    for name, content in (files or {}).items():
        p = config / name
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content, encoding="utf-8")
    code = f"KEYS = {list(keys)!r}\n" + DUMP
    if locale_name:  # set as a Python program sets it, before anything is loaded
        code = f"import locale; locale.setlocale(locale.LC_ALL, {locale_name!r})\n" + code
    proc = run_python(code, cwd=tmp_path, env={**MODULE_PATH, **(env or {})})
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_environment_keys(run_python, tmp_path):
    env = {
        "QELT_LOG__LEVEL": "DEBUG",
        "QELT_Log__Max_Bytes": " 10 ",
        "QELT_A___B": "ab",
        "QELT_": "ignored",
        "qelt_x": "ignored",
        "QELT_EMPTY": "",
    }
    got = loaded(run_python, tmp_path, ["log.level", "log.max_bytes", "a._b", "", "x", "empty"], env=env)
    assert got == {
        "log.level": "DEBUG",
        "log.max_bytes": " 10 ",
        "a._b": "ab",
        "": None,
        "x": None,
        "empty": "",
    }


def test_environment_overrides_files(run_python, tmp_path):
    files = {"qel.yaml": "log:\n  level: info\nname: yaml\n", "qel.json": json.dumps({"name": "json"})}
    got = loaded(run_python, tmp_path, ["log.level", "name"], files=files, env={"QELT_LOG__LEVEL": "trace"})
    assert got == {"log.level": "trace", "name": "json"}


def test_files_written_by_python_json(run_python, tmp_path):
    doc = {"server": {"host": "h", "ports": [80, 443]}, "none": None, "flag": True, "ratio": 0.5, "empty": {}}
    got = loaded(
        run_python,
        tmp_path,
        ["server.host", "server.ports.0", "server.ports.1", "none", "flag", "ratio", "empty"],
        files={"qel.json": json.dumps(doc)},
    )
    assert got == {
        "server.host": "h",
        "server.ports.0": "80",
        "server.ports.1": "443",
        "none": "",
        "flag": "true",
        "ratio": "0.5",
        "empty": None,
    }


def test_files_written_by_pyyaml(run_python, tmp_path):
    first = {"port": 1, "only_first": "x"}
    second = {
        "port": 2,
        "db": {"hosts": ["a", "b"], "timeout": None},
        "quoted": "true",
        "plain": True,
        1: "integer key",
        True: "bool key",
    }
    # The unquoted real is added by hand: PyYAML would write 1.5.
    text = yaml.safe_dump_all([first, second], sort_keys=False) + "price: 1.50\n"
    assert list(yaml.safe_load_all(text))[1]["price"] == 1.5
    got = loaded(
        run_python,
        tmp_path,
        ["port", "only_first", "db.hosts.0", "db.hosts.1", "db.timeout", "quoted", "plain", "price", "1", "true"],
        files={"qel.yaml": text},
    )
    assert got == {
        "port": "2",
        "only_first": "x",
        "db.hosts.0": "a",
        "db.hosts.1": "b",
        "db.timeout": "",
        "quoted": "true",
        "plain": "true",
        "price": "1.50",
        "1": None,
        "true": None,
    }


def test_files_in_toml(run_python, tmp_path):
    text = textwrap.dedent(
        """\
        big = 1e6
        one = 1.0
        when = 1979-05-27T07:32:00Z
        [server]
        host = "h"
        ports = [80, 443]
        [[items]]
        name = "a"
        [[items]]
        name = "b"
        """
    )
    parsed = tomllib.loads(text)
    assert parsed["big"] == 1e6 and parsed["items"][1]["name"] == "b"
    keys = ["big", "one", "when", "server.host", "server.ports.1", "items.0.name", "items.1.name"]
    got = loaded(run_python, tmp_path, keys, files={"qel.toml": text})
    assert got == {
        "big": "1000000",
        "one": "1",
        "when": "1979-05-27T07:32:00Z",
        "server.host": "h",
        "server.ports.1": "443",
        "items.0.name": "a",
        "items.1.name": "b",
    }


def test_numbers_in_files_read_alike_in_any_locale(run_python, tmp_path, decimal_locale):
    files = {
        "qel.toml": "[t]\nrate = 0.25\nbig = 1.5e300\nsmall = -2.5e-3\nwhen = 07:32:00.25\n",
        "qel.yaml": "y:\n  rate: 0.25\n  tagged: !!float -1.5e3\n",
        "qel.json": '{"j": {"rate": 0.25, "big": 1.5e300, "small": -2.5e-3, "huge": 1e20}}',
    }
    want = {
        "t.rate": "0.25",
        "t.big": "%.0f" % 1.5e300,  # the exact value of the double: the digits printf writes
        "t.small": "-0.0025",
        "t.when": "07:32:00.25",
        "y.rate": "0.25",
        "y.tagged": "-1.5e3",
        "j.rate": "0.25",
        "j.big": "1.5e+300",
        "j.small": "-0.0025",
        "j.huge": "1e+20",
    }
    assert loaded(run_python, tmp_path, list(want), files=files, locale_name=decimal_locale) == want


def test_unparsable_file_contributes_nothing(run_python, tmp_path):
    files = {"qel.yaml": "a: 1\n", "qel.json": '{"a": 2, "b": ', "qel.toml": "= broken"}
    got = loaded(run_python, tmp_path, ["a", "b", "env"], files=files, env={"QELT_ENV": "e"})
    assert got == {"a": "1", "b": None, "env": "e"}


@pytest.mark.parametrize(
    "name, content",
    [
        ("qel.json", "[" * 10000 + "]" * 10000),
        ("qel.yaml", "[" * 10000 + "]" * 10000),
        ("qel.yaml", "- " * 10000 + "x\n"),
        ("qel.toml", "a = " + "[" * 10000 + "]" * 10000 + "\n"),
        ("qel.toml", "k" + ".k" * 10000 + " = 1\n"),
    ],
)
def test_ten_thousand_deep_file_fails_cleanly(run_python, tmp_path, name, content):
    got = loaded(run_python, tmp_path, ["env"], files={name: content}, env={"QELT_ENV": "still here"})
    assert got == {"env": "still here"}


@pytest.mark.parametrize(
    "bad, message",
    [("folder", "IO error: Is a directory"), ("invalid utf-8", "IO error: stream did not contain valid UTF-8")],
)
def test_unreadable_file_fails_the_load(run_python, tmp_path, bad, message):
    config = tmp_path / "config"
    config.mkdir()
    if bad == "folder":
        (config / "qel.yaml").mkdir()
    else:
        (config / "qel.toml").write_bytes(b'a = "\xff"\n')
    (config / "qel.json").write_text('{"b": "1"}')
    proc = run_python(DUMP.replace("KEYS", '["b"]'), cwd=tmp_path, env=MODULE_PATH, check=False)
    assert proc.returncode != 0
    assert "RuntimeError" in proc.stderr and message in proc.stderr


def test_copies_of_a_context_manager_share_the_store(run_python, tmp_path):
    code = textwrap.dedent(
        """\
        import qelt
        ctx = qelt.QELTServiceContext()
        a, b = ctx.config(), ctx.config()
        a.add_file_source("elsewhere.json")
        print(a is not b, a.get("shared.key"), b.get("shared.key"))
        """
    )
    proc = run_python(code, cwd=tmp_path, env={**MODULE_PATH, "QELT_SHARED__KEY": "v"})
    assert proc.stdout.split() == ["True", "v", "v"]


@pytest.mark.parametrize("name", ["qel.yaml", "qel.json", "qel.toml"])
def test_file_holding_a_comma_loads_promptly(run_python, tmp_path, name):
    # The subprocess bound (far above the normal run) turns a reader that
    # loops into a failure instead of a stuck suite.
    got = loaded(run_python, tmp_path, ["env"], files={name: ","}, env={"QELT_ENV": "still here"})
    assert got == {"env": "still here"}


@pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
def test_special_file_at_a_configuration_path_fails_the_load(run_python, tmp_path, special):
    config = tmp_path / "config"
    config.mkdir()
    if special == "fifo":
        os.mkfifo(config / "qel.yaml")
    else:
        os.symlink(special, config / "qel.yaml")
    proc = run_python(DUMP.replace("KEYS", '["b"]'), cwd=tmp_path, env=MODULE_PATH, check=False)
    assert proc.returncode != 0
    assert "RuntimeError: Failed to create service context: IO error: not a regular file" in proc.stderr


def test_configuration_source_with_nul_is_skipped(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "real.json").write_text(json.dumps({"fs": {"app_data_root": "from-real"}}))
    b = qelt.QELTAppBuilder()
    b.with_config("real.json\0.json")
    b.build().run()
    assert not (tmp_path / "from-real").exists()
    assert (tmp_path / ".qel" / "observability" / "lifecycle_analytics.json").exists()
