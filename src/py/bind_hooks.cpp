// Hooks: the kind and phase enumerations, the (opaque) event and the bus.
// Python can neither register handlers nor emit.
#include "hooks/hook_bus.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

constexpr const char* kKindDoc = "Hook kinds of the application lifecycle.";
constexpr const char* kPhaseDoc = "Module lifecycle phases announced with a hook.";
constexpr const char* kEventDoc = "A hook event: the hook kind and, where it applies, the module and its phase.";
constexpr const char* kBusDoc =
    "QELTHookBus()\n--\n\n"
    "Hook bus for registering and emitting hooks.";

void define(TypeRegistry& reg) {
    Enum<QELTHookKind> kinds("QELTHookKind", kKindDoc);
    for (auto kind : kAllHookKinds) kinds.value(keep(std::string(hook_kind_name(kind))), kind);
    reg.add(kinds.finish());

    Enum<QELTModulePhase> phases("QELTModulePhase", kPhaseDoc);
    for (std::size_t i = 0; i < kModulePhaseCount; ++i)
        phases.value(keep(std::string(kModulePhaseMemberNames[i])), static_cast<QELTModulePhase>(i));
    reg.add(phases.finish());

    reg.add(Class<QELTHookEvent>("QELTHookEvent", kEventDoc).finish());
    reg.add(Class<QELTHookBus>("QELTHookBus", kBusDoc).init<>().finish());
}

}  // namespace

QELT_PY_AREA(hooks, 40, define);

}  // namespace qelt::py
