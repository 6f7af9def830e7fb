// Built-in module that writes one log line (target "QELT.Lifecycle", level
// Info) for every hook emission after its initialisation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/bus_registration.hpp"
#include "app/module.hpp"
#include "hooks/hook_bus.hpp"

namespace qelt {

class QELTLifecycleObserver final : public ServiceModule {
public:
    std::string_view name() const override { return "QELT.LifecycleObserver"; }
    bool is_critical() const override { return false; }

    // Registers one logging handler per hook kind, under
    // "qel.lifecycle.<kind in lower case>". Registers only once per bus, so a
    // second run of the same application does not log every event twice.
    QELTStatus init(QELTServiceContext& context) override;

    // "kind=<kind> module=<name or -> phase=<phase or ->".
    static std::string line_for(std::string_view kind_name, const QELTHookEvent& event);

private:
    QELTBusRegistration registration_;
};

}  // namespace qelt
