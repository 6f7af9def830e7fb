// The hook bus: handlers registered per hook kind under an identifier, called
// in registration order on every emission of their kind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qelt {

class QELTServiceContext;

enum class QELTHookKind : std::uint8_t {
    Startup = 0,
    Shutdown,
    BeforeModulesInit,
    AfterModulesInit,
    BeforeModulesStart,
    AfterModulesStart,
    BeforeModulesShutdown,
    AfterModulesShutdown,
    ConfigReload,
};

enum class QELTModulePhase : std::uint8_t {
    Init = 0,
    BeforeStart,
    Start,
    AfterStart,
    BeforeShutdown,
    Shutdown,
    AfterShutdown,
    AsyncInit,
    AsyncBeforeStart,
    AsyncStart,
    AsyncAfterStart,
    AsyncBeforeShutdown,
    AsyncShutdown,
    AsyncAfterShutdown,
};

inline constexpr std::size_t kHookKindCount = 9;
inline constexpr std::size_t kModulePhaseCount = 14;

// The fixed texts the built-in modules build identifiers, counters and log
// lines from, indexed by the enumerations' values.
inline constexpr std::array<std::string_view, kHookKindCount> kHookKindNames = {
    "Startup",
    "Shutdown",
    "BeforeModulesInit",
    "AfterModulesInit",
    "BeforeModulesStart",
    "AfterModulesStart",
    "BeforeModulesShutdown",
    "AfterModulesShutdown",
    "ConfigReload",
};
inline constexpr std::array<std::string_view, kModulePhaseCount> kModulePhaseNames = {
    "init",           "before_start",         "start",
    "after_start",    "before_shutdown",      "shutdown",
    "after_shutdown", "async_init",           "async_before_start",
    "async_start",    "async_after_start",    "async_before_shutdown",
    "async_shutdown", "async_after_shutdown",
};
// Stands for an absent phase (and an absent module name) in log lines.
inline constexpr std::string_view kNoPhaseName = "-";

// Every kind, in declaration order.
inline constexpr std::array<QELTHookKind, kHookKindCount> kAllHookKinds = {
    QELTHookKind::Startup,
    QELTHookKind::Shutdown,
    QELTHookKind::BeforeModulesInit,
    QELTHookKind::AfterModulesInit,
    QELTHookKind::BeforeModulesStart,
    QELTHookKind::AfterModulesStart,
    QELTHookKind::BeforeModulesShutdown,
    QELTHookKind::AfterModulesShutdown,
    QELTHookKind::ConfigReload,
};

// Member names of the Python enumerations equal the kind names; the phase
// members are the CamelCase names ("AsyncAfterShutdown").
inline constexpr std::array<std::string_view, kModulePhaseCount> kModulePhaseMemberNames = {
    "Init",          "BeforeStart",        "Start",
    "AfterStart",    "BeforeShutdown",     "Shutdown",
    "AfterShutdown", "AsyncInit",          "AsyncBeforeStart",
    "AsyncStart",    "AsyncAfterStart",    "AsyncBeforeShutdown",
    "AsyncShutdown", "AsyncAfterShutdown",
};

inline std::string_view hook_kind_name(QELTHookKind kind) { return kHookKindNames[static_cast<std::size_t>(kind)]; }
inline std::string_view module_phase_name(QELTModulePhase phase) {
    return kModulePhaseNames[static_cast<std::size_t>(phase)];
}
// The phase name, or "-" when there is none.
inline std::string_view module_phase_name(const std::optional<QELTModulePhase>& phase) {
    return phase ? module_phase_name(*phase) : kNoPhaseName;
}

// What one emission hands to each handler.
struct QELTHookEvent {
    QELTHookKind kind = QELTHookKind::Startup;
    std::optional<std::string> module;  // absent for stage-level hooks
    std::optional<QELTModulePhase> phase;
};

// May be called on any thread, many times. A handler must not keep the
// service context (or anything holding the bus) alive: bus -> handler ->
// context -> bus would be a reference cycle.
using QELTHookHandler = std::function<QELTStatus(const QELTServiceContext&, const QELTHookEvent&)>;

// Has its own lock, so handlers can be registered at any time, also while the
// bus is shared. An emission calls the handlers outside the lock, on a copy of
// the kind's list taken under it: a handler may register (the new handler
// takes effect from the next emission).
class QELTHookBus {
public:
    QELTHookBus() = default;
    // Moving takes the other bus's registrations (under its lock).
    QELTHookBus(QELTHookBus&& other) noexcept;
    QELTHookBus& operator=(QELTHookBus&& other) noexcept;
    QELTHookBus(const QELTHookBus&) = delete;
    QELTHookBus& operator=(const QELTHookBus&) = delete;

    // The bus's `register` (a reserved word in C++). Appends (identifier,
    // handler) to the kind's list. Identifiers are not compared: a repeated
    // one adds a second registration. Cannot fail.
    void register_handler(QELTHookKind kind, std::string identifier, QELTHookHandler handler);

    // Calls the kind's handlers in registration order with `context` and one
    // event; returns success, or the first handler's error unchanged (the
    // handlers after it are not called).
    QELTStatus emit_with(QELTHookKind kind, const QELTServiceContext& context, std::optional<std::string> module,
                         std::optional<QELTModulePhase> phase) const;

    // Number of registrations of one kind.
    std::size_t handler_count(QELTHookKind kind) const;

private:
    struct Registration {
        std::string identifier;
        QELTHookHandler handler;
    };
    // A kind's registrations, appended in place: slots below `size` never
    // change, so an emission reads the prefix it saw under the lock while
    // registration goes on. A full list moves to one of twice the capacity,
    // so registering N handlers costs O(N) in all.
    struct List {
        explicit List(std::size_t capacity) : slots(capacity) {}
        std::vector<std::optional<Registration>> slots;
        std::size_t size = 0;
    };
    struct Snapshot {
        std::shared_ptr<const List> list;
        std::size_t size = 0;
    };

    mutable std::mutex mutex_;
    std::map<QELTHookKind, std::shared_ptr<List>> lists_;
};

}  // namespace qelt
