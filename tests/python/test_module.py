import importlib
import inspect

import pytest

import qelt

SUBMODULES = ["device", "cache", "fs", "hooks", "observability", "queue", "gateway", "service_mesh", "auth",
              "database", "validation", "protocol"]


def test_doc_and_submodules_in_order():
    assert qelt.__doc__ == "Initialize the Python module"
    assert qelt.__all__[-12:] == SUBMODULES
    for name in SUBMODULES:
        sub = getattr(qelt, name)
        assert sub.__name__ == name
        assert sub.__doc__ is None
        assert isinstance(sub.__all__, list)
        for cls_name in sub.__all__:
            assert isinstance(getattr(sub, cls_name), type)


def test_only_classes_and_submodules():
    for name in qelt.__all__[:-12]:
        assert isinstance(getattr(qelt, name), type), name
    public = [n for n in dir(qelt) if not n.startswith("__")]
    assert sorted(public) == sorted(set(qelt.__all__))


def test_submodules_are_attributes_not_importable_modules():
    from qelt import cache  # noqa: F401

    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("qelt.cache")


def test_star_import_binds_everything():
    ns = {}
    exec("from qelt import *", ns)
    for name in qelt.__all__:
        assert ns[name] is getattr(qelt, name)


def test_second_import_is_the_same_module():
    again = importlib.import_module("qelt")
    assert again is qelt
    assert again.QELTError is qelt.QELTError


def test_classes_registered_twice_are_one_object():
    for name in qelt.__all__:
        if not isinstance(getattr(qelt, name), type):
            continue
        for sub in SUBMODULES:
            mod = getattr(qelt, sub)
            if name in mod.__all__:
                assert getattr(mod, name) is getattr(qelt, name)


def test_types_carry_bare_names_in_module_qelt():
    assert (qelt.QELTError.__name__, qelt.QELTError.__module__) == ("QELTError", "qelt")
    assert repr(qelt.QELTError) == "<class 'qelt.QELTError'>"


def test_text_signatures_agree_with_inspect():
    cls = qelt.QELTModuleEndpoint
    assert cls.__text_signature__ == "(module_name)"
    assert str(inspect.signature(cls)) == "(module_name)"
    assert cls.list_methods.__text_signature__ == "($self)"
    assert str(inspect.signature(cls("x").get_module_name)) == "()"
    assert str(inspect.signature(cls.get_module_name)) == "(self, /)"
    assert qelt.QELTError.from_str.__text_signature__ == "(message)"
    assert str(inspect.signature(qelt.QELTError.from_str)) == "(message)"


def test_second_interpreter_is_refused(run_python):
    code = (
        "import qelt, _xxsubinterpreters as si\n"
        "i = si.create()\n"
        "try:\n"
        "    si.run_string(i, 'import qelt')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    out = run_python(code).stdout
    assert "ImportError" in out and "one interpreter" in out


def test_import_after_leaving_sys_modules_returns_the_one_module(run_python):
    code = (
        "import sys, qelt\n"
        "first = qelt\n"
        "first.marker = 1\n"
        "names = list(qelt.__all__)\n"
        "del sys.modules['qelt']\n"
        "import qelt\n"
        "print(qelt is first, sys.modules['qelt'] is first, qelt.__all__ == names, qelt.marker)\n"
    )
    assert run_python(code).stdout.split() == ["True", "True", "True", "1"]
