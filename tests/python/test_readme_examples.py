"""The README's examples, each run as a new user would: a fresh interpreter in an empty folder."""

import pathlib
import re
import sys

import pytest

import qelt

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def _examples():
    text = README.read_text(encoding="utf-8")
    found = []
    for match in re.finditer(r"^### (.+?)\n(.*?)(?=^#{2,3} |\Z)", text, re.S | re.M):
        for i, block in enumerate(re.findall(r"^```python\n(.*?)^```", match.group(2), re.S | re.M)):
            found.append(pytest.param(block, id=f"{match.group(1)}-{i}"))
    return found


EXAMPLES = _examples()


def test_every_area_has_an_example():
    names = sorted({p.id.rsplit("-", 1)[0] for p in EXAMPLES})
    assert names == sorted(["Configuration", "Cache", "Tokens", "Validation", "Devices", "Protocol", "Service mesh"])


@pytest.mark.parametrize("code", EXAMPLES)
def test_readme_example_runs(code, run_python, tmp_path):
    # The built module's folder, made absolute: the example runs elsewhere.
    proc = run_python(code, cwd=tmp_path, env={"PYTHONPATH": str(pathlib.Path(qelt.__file__).resolve().parent)})
    assert proc.stderr == ""
    assert proc.stdout.strip()


def test_readme_names_the_interpreter_the_module_is_built_for():
    text = README.read_text(encoding="utf-8")
    assert pathlib.Path(qelt.__file__).name in text
    assert f"CPython {sys.version_info.major}.{sys.version_info.minor}" in text


def test_readme_explains_the_figures_the_example_prints(run_python, tmp_path):
    example = README.parent / "examples" / "app.py"
    proc = run_python(
        example.read_text(encoding="utf-8"),
        cwd=tmp_path,
        env={"PYTHONPATH": str(pathlib.Path(qelt.__file__).resolve().parent)},
    )
    order = re.search(r"module order: (.+)", proc.stdout).group(1)
    total = re.search(r"events in all: (\d+)", proc.stdout).group(1)
    lines = re.search(r"Log file .*: (\d+) lines", proc.stdout).group(1)
    text = README.read_text(encoding="utf-8")
    assert f"**Module order** `{order}`" in text
    assert f"**{total} events.**" in text
    assert f"**{lines} log lines**" in text
