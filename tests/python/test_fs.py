import json
import os
import subprocess
import sys
import textwrap

import pytest

import qelt

FS = qelt.QELTFileSystem


@pytest.fixture
def fs(tmp_path):
    return FS(str(tmp_path))


def test_roots(tmp_path):
    fs = FS(str(tmp_path / "proj"))
    assert fs.get_project_root() == str(tmp_path / "proj")
    assert not (tmp_path / "proj").exists()
    assert fs.get_app_dir() == str(tmp_path / "proj" / ".qel")
    assert (tmp_path / "proj" / ".qel").is_dir()
    for getter, name in [
        (fs.get_logs_dir, "logs"),
        (fs.get_cache_dir, "cache"),
        (fs.get_reports_dir, "reports"),
        (fs.get_observability_dir, "observability"),
        (fs.get_temp_dir, "tmp"),
    ]:
        assert getter() == str(tmp_path / "proj" / ".qel" / name)
        assert (tmp_path / "proj" / ".qel" / name).is_dir()


def test_class_surface():
    assert FS is qelt.fs.QELTFileSystem
    assert FS.__doc__.startswith("Public-facing filesystem class.")
    assert FS.__text_signature__ == "(project_root)"
    assert FS.new_auto_root_py.__doc__ == (
        "Create a new file system with current working directory as root from Python"
    )
    assert FS.copy_file.__text_signature__ == "($self, from, to)"
    assert not [n for n in vars(FS) if not n.startswith("_") and not callable(getattr(FS, n))]


def test_atomic_writes_replace_and_leave_nothing_else(fs, tmp_path):
    target = tmp_path / "out" / "report.txt"
    fs.atomic_write_text(str(target), "first")
    fs.atomic_write_text(str(target), "second \u00e9\u4e2d")
    assert target.read_text(encoding="utf-8") == "second \u00e9\u4e2d"
    for data, want in [
        (b"\x00\x01\xff", b"\x00\x01\xff"),
        (bytearray(b"ba"), b"ba"),
        ([0, 127, 255], b"\x00\x7f\xff"),
        ((1, 2), b"\x01\x02"),
        (memoryview(b"mv"), b"mv"),
        (b"", b""),
    ]:
        fs.atomic_write_bytes(str(target), data)
        assert target.read_bytes() == want
    assert os.listdir(tmp_path / "out") == ["report.txt"]


@pytest.mark.parametrize("data, exc", [("text", TypeError), ([1, 300], ValueError), ([1, "x"], TypeError), (None, TypeError)])
def test_atomic_write_bytes_refuses_bad_data(fs, tmp_path, data, exc):
    target = tmp_path / "t.bin"
    target.write_bytes(b"keep")
    with pytest.raises(exc, match="argument 'data'"):
        fs.atomic_write_bytes(str(target), data)
    assert target.read_bytes() == b"keep"
    assert os.listdir(tmp_path) == ["t.bin"]


def test_folder_as_target_fails_with_the_phrases(fs, tmp_path):
    (tmp_path / "folder").mkdir()
    with pytest.raises(RuntimeError) as e:
        fs.atomic_write_text(str(tmp_path / "folder"), "x")
    assert str(e.value).startswith("Failed to write text: atomic_write_text rename failed: ")
    assert type(e.value) is RuntimeError
    with pytest.raises(RuntimeError) as e:
        fs.atomic_write_bytes(str(tmp_path / "folder"), b"x")
    assert str(e.value).startswith("Failed to write bytes: atomic_write_bytes rename failed: ")
    assert (tmp_path / "folder").is_dir()
    leftovers = sorted(n for n in os.listdir(tmp_path) if n != "folder")
    # Both temporary files stay; the second one takes a unique suffix when the
    # two writes fall in the same millisecond.
    assert len(leftovers) == 2 and all(n.startswith(".tmp_") and "_folder" in n for n in leftovers)


def test_blocked_parent_fails_with_safe_mkdir(fs, tmp_path):
    (tmp_path / "plain").write_text("p")
    with pytest.raises(RuntimeError, match="^Failed to write text: safe_mkdir failed: "):
        fs.atomic_write_text(str(tmp_path / "plain" / "x.txt"), "x")
    with pytest.raises(RuntimeError, match="^Failed to append text: safe_mkdir failed: "):
        fs.append_text(str(tmp_path / "plain" / "x.txt"), "x")
    with pytest.raises(RuntimeError, match="^Failed to create directory: safe_mkdir failed: "):
        fs.safe_mkdir(str(tmp_path / "plain" / "sub"))


OBJECTS = [
    {"b": 1, "a": [True, None, "\u00e9\u4e2d"], "nested": {"z": {}, "y": [], "x": -2}},
    ["line\nbreak", "tab\t", "quote\"", "back\\slash", "\x01\x1f\x7f", "/"],
    "just a string",
    42,
    [1.5, 0.1, 1e-05, 1e100, -0.25],
    {},
    [],
    None,
]


@pytest.mark.parametrize("obj", OBJECTS)
def test_write_json_matches_python_json_and_reads_back(fs, tmp_path, obj):
    target = tmp_path / "data.json"
    fs.write_json(str(target), json.dumps(obj))
    expected = json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False)
    assert target.read_bytes() == expected.encode("utf-8")
    assert fs.read_json(str(target)) == expected
    assert os.listdir(tmp_path) == ["data.json"]


def test_json_numbers_read_alike_in_any_locale(fs, tmp_path, decimal_locale):
    obj = {"a": [1.5, -0.25, 2.5e-3, 1e-05, 1e100, 123456.789, 0.1, 7], "b": {"c": -3.75}}
    target = tmp_path / "data.json"
    fs.write_json(str(target), json.dumps(obj))
    expected = json.dumps(obj, indent=2, sort_keys=True)
    assert target.read_text() == expected
    assert fs.read_json(str(target)) == expected
    # Beyond a double's range: refused, and nothing is written.
    with pytest.raises(ValueError, match="^Invalid JSON: .*'1.5e400'"):
        fs.write_json(str(tmp_path / "huge.json"), '{"x": [0.5, 1.5e400]}')
    assert not (tmp_path / "huge.json").exists()
    (tmp_path / "huge.json").write_text('{"x": [0.5, 1.5e400]}')
    with pytest.raises(RuntimeError, match="^Failed to read JSON: json read failed: .*'1.5e400'"):
        fs.read_json(str(tmp_path / "huge.json"))


def test_read_json_re_renders_the_document(fs, tmp_path):
    (tmp_path / "in.json").write_text('{"b": 1,\n "a": {"d": 2, "c": [ ]}}')
    assert fs.read_json(str(tmp_path / "in.json")) == '{\n  "a": {\n    "c": [],\n    "d": 2\n  },\n  "b": 1\n}'


@pytest.mark.parametrize("text", ["{not json", "", "[1] 2", '{"a": 1,}', "[" * 10000 + "]" * 10000, '"\\ud800"'])
def test_write_json_invalid_text_touches_nothing(fs, tmp_path, text):
    target = tmp_path / "sub" / "x.json"
    with pytest.raises(ValueError) as e:
        fs.write_json(str(target), text)
    assert str(e.value).startswith("Invalid JSON: ")
    assert type(e.value) is ValueError
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "content, prefix",
    [
        (b"{nope", "Failed to read JSON: json read failed: "),
        (b"[" * 10000 + b"]" * 10000, "Failed to read JSON: json read failed: "),
        (b'"\xff"', "Failed to read JSON: read_text read failed: "),
    ],
)
def test_read_json_failures(fs, tmp_path, content, prefix):
    (tmp_path / "bad.json").write_bytes(content)
    with pytest.raises(RuntimeError) as e:
        fs.read_json(str(tmp_path / "bad.json"))
    assert str(e.value).startswith(prefix)


def test_read_text(fs, tmp_path):
    (tmp_path / "t.txt").write_text("h\u00e9llo\n", encoding="utf-8")
    assert fs.read_text(str(tmp_path / "t.txt")) == "h\u00e9llo\n"
    with pytest.raises(RuntimeError) as e:
        fs.read_text(str(tmp_path / "missing"))
    assert str(e.value).startswith("Failed to read text: read_text open failed: ")
    assert "No such file or directory" in str(e.value)


def test_ensure_parent_dir(fs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert fs.ensure_parent_dir("x") == ""
    assert fs.ensure_parent_dir("/") == str(tmp_path)
    assert fs.ensure_parent_dir("") == str(tmp_path)
    assert fs.ensure_parent_dir("a/b/") == "a"
    assert (tmp_path / "a").is_dir() and not (tmp_path / "a" / "b").exists()


def test_category_paths(fs, tmp_path):
    qel = tmp_path / ".qel"
    assert fs.normalize_under_category("reports", "../../x.txt") == str(qel / "reports" / "x.txt")
    assert fs.normalize_under_category("reports", "") == str(qel / "reports") + "/"
    assert fs.normalize_under_category("Reports", "a/b.txt") == str(qel / "b.txt")
    assert fs.ensure_category_path("logs", "2024/app.log") == str(qel / "logs" / "2024" / "app.log")
    assert (qel / "logs" / "2024").is_dir() and not (qel / "logs" / "2024" / "app.log").exists()
    assert fs.ensure_category_path("logs", "../up.log") == str(qel / "logs" / ".." / "up.log")
    absolute = tmp_path / "elsewhere" / "f.log"
    assert fs.ensure_category_path("cache", str(absolute)) == str(absolute)
    assert absolute.parent.is_dir()


def test_remove_file_and_dir(fs, tmp_path):
    (tmp_path / "d" / "inner").mkdir(parents=True)
    (tmp_path / "d" / "inner" / "f").write_text("x")
    assert fs.remove_file(str(tmp_path / "missing")) is None
    assert fs.remove_dir_all(str(tmp_path / "missing")) is None
    with pytest.raises(RuntimeError) as e:
        fs.remove_file(str(tmp_path / "d"))
    assert str(e.value).startswith("Failed to remove file: remove_file failed: ")
    assert (tmp_path / "d" / "inner" / "f").read_text() == "x"
    fs.remove_dir_all(str(tmp_path / "d"))
    assert not (tmp_path / "d").exists()


def test_copy_append_exists(fs, tmp_path):
    src = tmp_path / "src.txt"
    fs.append_text(str(src), "a")
    fs.append_text(str(src), "b")
    assert src.read_text() == "ab"
    os.chmod(src, 0o640)
    fs.copy_file(str(src), str(tmp_path / "new" / "deeper" / "dst.txt"))
    assert (tmp_path / "new" / "deeper" / "dst.txt").read_text() == "ab"
    assert os.stat(tmp_path / "new" / "deeper" / "dst.txt").st_mode & 0o777 == 0o640
    fs.copy_file(str(src), str(src))
    assert src.read_text() == "ab"
    with pytest.raises(RuntimeError, match="^Failed to copy file: copy_file failed: "):
        fs.copy_file(str(tmp_path / "missing"), str(tmp_path / "made" / "x"))
    assert (tmp_path / "made").is_dir()
    assert fs.exists(str(src)) and fs.exists(str(tmp_path)) and not fs.exists("")
    assert fs.copy_file(*[str(src), str(tmp_path / "c2")]) is None
    assert fs.copy_file(**{"from": str(src), "to": str(tmp_path / "c3")}) is None


def test_invalid_utf8_path_comes_back_replaced(tmp_path, monkeypatch):
    bad = os.path.join(os.fsencode(tmp_path), b"bad\xffname")
    os.mkdir(bad)
    monkeypatch.chdir(bad)
    fs = FS.new_auto_root_py()
    assert fs.get_project_root() == str(tmp_path) + "/bad\ufffdname"
    assert fs.get_app_dir().endswith("/bad\ufffdname/.qel")
    assert os.path.isdir(os.path.join(bad, b".qel"))


def test_new_auto_root_without_working_directory(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(RuntimeError) as e:
        FS.new_auto_root_py()
    assert str(e.value).startswith("Failed to create filesystem: detect project root failed: ")


def test_str_arguments_only(fs, tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        fs.atomic_write_text(os.fsencode(tmp_path / "x"), "t")
    with pytest.raises(TypeError, match="argument 'text'"):
        fs.atomic_write_text(str(tmp_path / "x"), b"t")
    with pytest.raises(TypeError, match="argument 'project_root'"):
        FS(os.fsencode(tmp_path))
    assert os.listdir(tmp_path) == []


WRITER = textwrap.dedent(
    """\
    import sys, qelt
    fs = qelt.QELTFileSystem(".")
    target, char, size, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    content = char * size
    for _ in range(rounds):
        fs.atomic_write_text(target, content)
    """
)


def test_two_processes_writing_one_target_never_mix(tmp_path):
    target = tmp_path / "shared.txt"
    versions = {"a" * 200_000, "b" * 100_000}
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(qelt.__file__)), env.get("PYTHONPATH", "")])
    procs = [
        subprocess.Popen([sys.executable, "-c", WRITER, str(target), c, str(n), "150"], env=env, cwd=tmp_path)
        for c, n in (("a", 200_000), ("b", 100_000))
    ]
    try:
        while any(p.poll() is None for p in procs):
            if target.exists():
                assert target.read_text() in versions
    finally:
        for p in procs:
            p.wait(timeout=120)
    assert [p.returncode for p in procs] == [0, 0]
    assert target.read_text() in versions
    assert os.listdir(tmp_path) == ["shared.txt"]


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe.json"
    os.mkfifo(path)
    return str(path)


@pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
def test_whole_file_reads_refuse_special_files(fs, tmp_path, request, special):
    # Opening a FIFO for reading would wait for a writer forever, and
    # /dev/zero never ends: both fail at once instead.
    path = request.getfixturevalue("fifo") if special == "fifo" else special
    for call, prefix in [
        (fs.read_text, "Failed to read text: read_text open failed: not a regular file"),
        (fs.read_json, "Failed to read JSON: read_text open failed: not a regular file"),
    ]:
        with pytest.raises(RuntimeError) as e:
            call(path)
        assert str(e.value) == prefix
    with pytest.raises(RuntimeError, match="^Failed to copy file: copy_file failed: "):
        fs.copy_file(path, str(tmp_path / "copy"))
    assert not (tmp_path / "copy").exists()


def test_path_with_nul_touches_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "keep.txt").write_text("kept")
    (tmp_path / "victim" / "inner").mkdir(parents=True)
    (tmp_path / "victim" / "inner" / "f").write_text("x")
    fs = FS(".")
    reason = "path contains a NUL character"
    for call, message in [
        (lambda: fs.remove_file("keep.txt\0junk"), "Failed to remove file: remove_file failed: "),
        (lambda: fs.remove_dir_all("victim\0x"), "Failed to remove directory: remove_dir_all failed: "),
        (lambda: fs.atomic_write_text("keep.txt\0junk", "changed"), "Failed to write text: atomic_write_text open tmp failed: "),
        (lambda: fs.atomic_write_bytes("keep.txt\0junk", b"changed"), "Failed to write bytes: atomic_write_bytes open tmp failed: "),
        (lambda: fs.write_json("keep.txt\0junk", "{}"), "Failed to write JSON: atomic_write_text open tmp failed: "),
        (lambda: fs.append_text("keep.txt\0junk", "more"), "Failed to append text: append_text open failed: "),
        (lambda: fs.append_text("new\0/f.txt", "more"), "Failed to append text: append_text open failed: "),
        (lambda: fs.read_text("keep.txt\0junk"), "Failed to read text: read_text open failed: "),
        (lambda: fs.read_json("keep.txt\0junk"), "Failed to read JSON: read_text open failed: "),
        (lambda: fs.copy_file("keep.txt\0junk", "copy.txt"), "Failed to copy file: copy_file failed: "),
        (lambda: fs.copy_file("keep.txt", "keep.txt\0junk"), "Failed to copy file: copy_file failed: "),
        (lambda: fs.safe_mkdir("new\0x"), "Failed to create directory: safe_mkdir failed: "),
        (lambda: fs.ensure_parent_dir("new\0x/f"), "Failed to ensure parent directory: safe_mkdir failed: "),
    ]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message + reason
    assert fs.exists("keep.txt\0junk") is False
    assert fs.exists("keep.txt") is True
    assert (tmp_path / "keep.txt").read_text() == "kept"
    assert (tmp_path / "victim" / "inner" / "f").read_text() == "x"
    assert sorted(os.listdir(tmp_path)) == ["keep.txt", "victim"]
