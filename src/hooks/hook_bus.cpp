#include "hooks/hook_bus.hpp"

#include <utility>

namespace qelt {

QELTHookBus::QELTHookBus(QELTHookBus&& other) noexcept {
    std::lock_guard lk(other.mutex_);
    lists_ = std::move(other.lists_);
    other.lists_.clear();
}

QELTHookBus& QELTHookBus::operator=(QELTHookBus&& other) noexcept {
    if (this == &other) return *this;
    std::scoped_lock lk(mutex_, other.mutex_);
    lists_ = std::move(other.lists_);
    other.lists_.clear();
    return *this;
}

void QELTHookBus::register_handler(QELTHookKind kind, std::string identifier, QELTHookHandler handler) {
    std::lock_guard lk(mutex_);
    auto& slot = lists_[kind];
    if (!slot || slot->size == slot->slots.size()) {
        // An emission in progress keeps the list it started with.
        auto next = std::make_shared<List>(slot ? slot->slots.size() * 2 : 4);
        if (slot)
            for (std::size_t i = 0; i < slot->size; ++i) next->slots[i] = slot->slots[i];
        next->size = slot ? slot->size : 0;
        slot = std::move(next);
    }
    slot->slots[slot->size].emplace(Registration{std::move(identifier), std::move(handler)});
    ++slot->size;
}

QELTStatus QELTHookBus::emit_with(QELTHookKind kind, const QELTServiceContext& context,
                                  std::optional<std::string> module, std::optional<QELTModulePhase> phase) const {
    const QELTHookEvent event{kind, std::move(module), phase};
    Snapshot snap;
    {
        std::lock_guard lk(mutex_);
        auto it = lists_.find(kind);
        if (it == lists_.end()) return {};
        snap = Snapshot{it->second, it->second->size};
    }
    // Handlers run without the lock, so they may register on this bus.
    for (std::size_t i = 0; i < snap.size; ++i) {
        const auto& reg = *snap.list->slots[i];
        if (!reg.handler) continue;
        auto status = reg.handler(context, event);
        if (!status) return status;
    }
    return {};
}

std::size_t QELTHookBus::handler_count(QELTHookKind kind) const {
    std::lock_guard lk(mutex_);
    auto it = lists_.find(kind);
    return it == lists_.end() ? 0 : it->second->size;
}

}  // namespace qelt
