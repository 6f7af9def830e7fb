// Remembers the bus a component put its handlers on, so running the
// component again on the same bus registers nothing twice, while a new bus
// (a new context) gets them afresh.
#pragma once

#include <memory>
#include <utility>

#include "hooks/hook_bus.hpp"

namespace qelt {

class QELTBusRegistration {
public:
    // Calls `add(bus)` unless it already ran for this very bus.
    template <class Add>
    void once(const std::shared_ptr<QELTHookBus>& bus, Add&& add) {
        if (bus_.lock() == bus) return;
        std::forward<Add>(add)(*bus);
        bus_ = bus;
    }

private:
    std::weak_ptr<QELTHookBus> bus_;
};

}  // namespace qelt
