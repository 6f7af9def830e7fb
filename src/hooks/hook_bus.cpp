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
    // Copy-on-write: an emission in progress keeps the list it started with.
    auto next = slot ? std::make_shared<List>(*slot) : std::make_shared<List>();
    next->push_back(Registration{std::move(identifier), std::move(handler)});
    slot = std::move(next);
}

QELTStatus QELTHookBus::emit_with(QELTHookKind kind, const QELTServiceContext& context,
                                  std::optional<std::string> module, std::optional<QELTModulePhase> phase) const {
    const QELTHookEvent event{kind, std::move(module), phase};
    std::shared_ptr<const List> list;
    {
        std::lock_guard lk(mutex_);
        auto it = lists_.find(kind);
        if (it == lists_.end()) return {};
        list = it->second;
    }
    // Handlers run without the lock, so they may register on this bus.
    for (const auto& reg : *list) {
        if (!reg.handler) continue;
        auto status = reg.handler(context, event);
        if (!status) return status;
    }
    return {};
}

std::size_t QELTHookBus::handler_count(QELTHookKind kind) const {
    std::lock_guard lk(mutex_);
    auto it = lists_.find(kind);
    return it == lists_.end() ? 0 : it->second->size();
}

}  // namespace qelt
