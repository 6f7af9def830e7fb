"""The hook enumerations and the (opaque) hook bus, seen from Python."""

import os
import time

import pytest

import qelt
from qelt import QELTHookBus, QELTHookEvent, QELTHookKind, QELTModulePhase
from conftest import assert_enum_members

KINDS = ["Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart", "AfterModulesStart",
         "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"]
PHASES = ["Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown", "AsyncInit",
          "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown", "AsyncShutdown",
          "AsyncAfterShutdown"]


@pytest.mark.parametrize("cls, members", [(QELTHookKind, KINDS), (QELTModulePhase, PHASES)])
def test_enumeration_members(cls, members):
    assert [n for n in vars(cls) if n in members] == members
    assert_enum_members(cls, members)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises((TypeError, AttributeError)):
        cls.Extra = 1


def test_spot_values():
    assert int(QELTHookKind.ConfigReload) == 8
    assert repr(QELTModulePhase.Init) == "QELTModulePhase.Init"
    assert repr(QELTModulePhase.AsyncAfterShutdown) == "QELTModulePhase.AsyncAfterShutdown"


def test_bus_and_event_surface():
    bus = QELTHookBus()
    assert [n for n in dir(bus) if not n.startswith("_")] == []
    assert QELTHookBus.__doc__.startswith("Hook bus for registering and emitting hooks.")
    with pytest.raises(TypeError):
        QELTHookBus(1)
    with pytest.raises(TypeError):
        QELTHookEvent()
    assert [n for n in dir(QELTHookEvent) if not n.startswith("_")] == []


def test_registered_on_top_level_and_in_hooks_submodule():
    assert qelt.hooks.__all__ == ["QELTHookKind", "QELTModulePhase", "QELTHookEvent", "QELTHookBus"]
    for name in qelt.hooks.__all__:
        assert getattr(qelt, name) is getattr(qelt.hooks, name)


def test_handlers_register_on_a_shared_bus(tmp_path, monkeypatch):
    # The context handed out before the run shares the bus; the built-in
    # modules still register their handlers during init, and they log.
    for name in list(os.environ):
        if name.startswith("QELT_"):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    runtime = qelt.QELTAppBuilder().build()
    shared = runtime.get_context()
    runtime.run()
    del runtime, shared
    lines = (tmp_path / ".qel" / "logs" / "qel.log").read_text().splitlines()
    messages = [line.split(" - ", 1)[1].split(" ctx=")[0] for line in lines]
    assert '"kind=Startup module=- phase=-"' not in messages  # emitted before the observer's init
    assert '"kind=BeforeModulesStart module=QELT.LifecycleObserver phase=start"' in messages
    assert messages[-1] == '"kind=Shutdown module=- phase=-"'
