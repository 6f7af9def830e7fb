#include "app/app_runtime.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hooks/hook_bus.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"

namespace qelt {

namespace {

using ModuleList = QELTAppRuntime::ModuleList;
using K = QELTHookKind;
using P = QELTModulePhase;

constexpr std::string_view kReadContext = "app runtime modules (read)";
constexpr std::string_view kWriteContext = "app runtime modules (write)";

// One entry of the snapshot the synchronous forward passes go by.
struct SnapshotEntry {
    std::size_t position = 0;
    bool healthy = false;
    std::string name;
    bool critical = false;
};

// A module's name and criticality, read at its turn.
struct Turn {
    std::string name;
    bool critical = false;
};

struct SyncStep {
    QELTStatus (ServiceModule::*op)(QELTServiceContext&);
    const char* text;
    P phase;
};

struct AsyncStep {
    QELTAsyncOp (AsyncServiceModule::*op)(const QELTServiceContext&);
    const char* text;
    P phase;
};

constexpr SyncStep kSyncStart[] = {
    {&ServiceModule::before_start, "before_start", P::BeforeStart},
    {&ServiceModule::start, "start", P::Start},
    {&ServiceModule::after_start, "after_start", P::AfterStart},
};
constexpr SyncStep kSyncShutdown[] = {
    {&ServiceModule::before_shutdown, "before_shutdown", P::BeforeShutdown},
    {&ServiceModule::shutdown, "shutdown", P::Shutdown},
    {&ServiceModule::after_shutdown, "after_shutdown", P::AfterShutdown},
};
constexpr AsyncStep kAsyncStart[] = {
    {&AsyncServiceModule::init, "async_init", P::AsyncInit},
    {&AsyncServiceModule::before_start, "async_before_start", P::AsyncBeforeStart},
    {&AsyncServiceModule::start, "async_start", P::AsyncStart},
    {&AsyncServiceModule::after_start, "async_after_start", P::AsyncAfterStart},
};
constexpr AsyncStep kAsyncShutdown[] = {
    {&AsyncServiceModule::before_shutdown, "async_before_shutdown", P::AsyncBeforeShutdown},
    {&AsyncServiceModule::shutdown, "async_shutdown", P::AsyncShutdown},
    {&AsyncServiceModule::after_shutdown, "async_after_shutdown", P::AsyncAfterShutdown},
};

QELTStatus stage(const QELTServiceContext& ctx, K kind) {
    return ctx.hooks().emit_with(kind, ctx, std::nullopt, std::nullopt);
}

QELTStatus emit_module(const QELTServiceContext& ctx, K kind, const std::string& name, P phase) {
    return ctx.hooks().emit_with(kind, ctx, name, phase);
}

// The per-module emissions of one pass, in order; the first error ends the run.
template <class Steps>
QELTStatus emit_steps(const QELTServiceContext& ctx, K kind, const std::string& name, const Steps& steps) {
    for (const auto& step : steps) {
        auto status = emit_module(ctx, kind, name, step.phase);
        if (!status) return status;
    }
    return {};
}

// How one module's calls went: the first failing operation's error and phase
// text, or a lock failure that ends the run.
struct CallOutcome {
    std::optional<QELTError> lock_error;
    QELTStatus status;
    const char* phase = nullptr;
};

template <class Steps>
CallOutcome call_sync(ModuleList& list, std::size_t pos, QELTServiceContext& ctx, const Steps& steps) {
    CallOutcome out;
    auto guard = list.write_safe(kWriteContext);
    if (!guard) {
        out.lock_error = QELTError::from_lock(guard.error());
        return out;
    }
    auto& slots = **guard;
    if (pos >= slots.size() || slots[pos].kind() != ModuleKind::Sync) return out;
    ServiceModule* module = slots[pos].as_sync();
    for (const auto& step : steps) {
        auto status = (module->*step.op)(ctx);
        if (!status) {
            out.status = std::move(status);
            out.phase = step.text;
            break;
        }
    }
    return out;
}

// The asynchronous counterpart of call_sync. The write lock is held across
// the awaits, so every module call is exclusive; the outcome lands in `out`.
template <class Steps>
QELTAsyncOp call_async(ModuleList& list, std::size_t pos, const QELTServiceContext& ctx, const Steps& steps,
                       CallOutcome& out) {
    auto guard = list.write_safe(kWriteContext);
    if (!guard) {
        out.lock_error = QELTError::from_lock(guard.error());
        co_return QELTStatus();
    }
    auto& slots = **guard;
    if (pos < slots.size() && slots[pos].kind() == ModuleKind::Async) {
        AsyncServiceModule* module = slots[pos].as_async();
        for (const auto& step : steps) {
            QELTAsyncOp op = (module->*step.op)(ctx);
            QELTStatus status = co_await op;
            if (!status) {
                out.status = std::move(status);
                out.phase = step.text;
                break;
            }
        }
    }
    co_return QELTStatus();
}

// Reads a slot at its turn: none when the position is past the end, the slot
// is failed or of the other kind.
QELTResult<std::optional<Turn>> read_turn(const ModuleList& list, std::size_t pos, ModuleKind kind) {
    auto guard = list.read_safe(kReadContext);
    if (!guard) return QELTError::from_lock(guard.error());
    const auto& slots = **guard;
    if (pos >= slots.size() || slots[pos].failed || slots[pos].kind() != kind) return std::optional<Turn>();
    return std::optional<Turn>(Turn{std::string(slots[pos].name()), slots[pos].is_critical()});
}

// Logs a module's failure; a critical module's error is handed back to end the
// run, any other module is marked failed and the error dropped.
std::optional<QELTError> handle_failure(const QELTServiceContext& ctx, ModuleList& list, std::size_t pos,
                                        const std::string& name, const char* phase, bool critical,
                                        QELTError error) {
    std::string message = "module=" + name + " phase=" + phase + " error=" + error.fmt();
    (void)ctx.logger().log_message(QELTLogLevel::Error, "QELT.Runtime", std::move(message));
    if (critical) return error;
    auto guard = list.write_safe(kWriteContext);
    if (!guard) return QELTError::from_lock(guard.error());
    if (pos < (*guard)->size()) (**guard)[pos].failed = true;
    return std::nullopt;
}

// One module's turn in a pass that reads the slots afresh: skip it when it
// is gone, failed or of the other kind; otherwise call its operations, then
// announce them, or handle its failure. Yields the error that ends the run.
template <class Steps>
QELTAsyncOp take_turn(ModuleList& list, std::size_t pos, QELTServiceContext& ctx, const Steps& steps, K kind) {
    constexpr bool sync = std::is_same_v<std::remove_cvref_t<decltype(steps[0])>, SyncStep>;
    auto turn = read_turn(list, pos, sync ? ModuleKind::Sync : ModuleKind::Async);
    if (!turn.ok()) co_return QELTStatus(std::move(turn).error());
    if (!turn.value()) co_return QELTStatus();
    Turn current = std::move(*turn.value());

    CallOutcome out;
    if constexpr (sync)
        out = call_sync(list, pos, ctx, steps);
    else
        (void)co_await call_async(list, pos, ctx, steps, out);
    if (out.lock_error) co_return QELTStatus(std::move(*out.lock_error));
    if (out.status) co_return emit_steps(ctx, kind, current.name, steps);
    auto end = handle_failure(ctx, list, pos, current.name, out.phase, current.critical, std::move(out.status).error());
    if (end) co_return QELTStatus(std::move(*end));
    co_return QELTStatus();
}

}  // namespace

QELTAppRuntime::QELTAppRuntime(QELTServiceContext context, std::vector<ModuleSlot> modules)
    : context_(std::move(context)), modules_(std::make_shared<ModuleList>(std::move(modules))) {}

QELTAsyncOp QELTAppRuntime::run(QELTAppRuntime runtime, QELTApplication application) {
    QELTServiceContext& ctx = runtime.context_;
    ModuleList& list = *runtime.modules_;

    if (auto s = stage(ctx, K::Startup); !s) co_return s;
    if (auto s = stage(ctx, K::BeforeModulesInit); !s) co_return s;

    std::size_t n = 0;
    {
        auto guard = list.read_safe(kReadContext);
        if (!guard) co_return QELTStatus(QELTError::from_lock(guard.error()));
        n = (*guard)->size();
    }
    std::vector<SnapshotEntry> snapshot(n);
    {
        auto guard = list.read_safe(kReadContext);
        if (!guard) co_return QELTStatus(QELTError::from_lock(guard.error()));
        const auto& slots = **guard;
        for (std::size_t i = 0; i < n; ++i) {
            snapshot[i].position = i;
            if (i < slots.size() && !slots[i].failed) {
                snapshot[i].healthy = true;
                snapshot[i].name = std::string(slots[i].name());
                snapshot[i].critical = slots[i].is_critical();
            }
        }
    }

    // Synchronous initialisation; asynchronous modules get the emission only.
    for (auto& entry : snapshot) {
        if (!entry.healthy) continue;
        if (auto s = emit_module(ctx, K::BeforeModulesInit, entry.name, P::Init); !s) co_return s;
        static constexpr SyncStep kInit[] = {{&ServiceModule::init, "init", P::Init}};
        CallOutcome out = call_sync(list, entry.position, ctx, kInit);
        if (out.lock_error) co_return QELTStatus(std::move(*out.lock_error));
        if (!out.status) {
            auto end = handle_failure(ctx, list, entry.position, entry.name, out.phase, entry.critical,
                                      std::move(out.status).error());
            if (end) co_return QELTStatus(std::move(*end));
            // A module that could not initialise is not started in this run either.
            entry.healthy = false;
        }
    }

    if (auto s = stage(ctx, K::AfterModulesInit); !s) co_return s;
    if (auto s = stage(ctx, K::BeforeModulesStart); !s) co_return s;

    // Synchronous start, by the snapshot; asynchronous modules get the emissions only.
    for (const auto& entry : snapshot) {
        if (!entry.healthy) continue;
        CallOutcome out = call_sync(list, entry.position, ctx, kSyncStart);
        if (out.lock_error) co_return QELTStatus(std::move(*out.lock_error));
        if (out.status) {
            if (auto s = emit_steps(ctx, K::BeforeModulesStart, entry.name, kSyncStart); !s) co_return s;
            continue;
        }
        auto end = handle_failure(ctx, list, entry.position, entry.name, out.phase, entry.critical,
                                  std::move(out.status).error());
        if (end) co_return QELTStatus(std::move(*end));
    }

    if (auto s = stage(ctx, K::AfterModulesStart); !s) co_return s;

    // Asynchronous initialisation and start, reading the slots afresh.
    for (std::size_t i = 0; i < n; ++i) {
        if (auto s = co_await take_turn(list, i, ctx, kAsyncStart, K::BeforeModulesStart); !s) co_return s;
    }

    if (auto s = stage(ctx, K::AfterModulesStart); !s) co_return s;

    QELTStatus app_result;
    if (application) {
        QELTAsyncOp op = application(ctx);
        app_result = co_await op;
    }

    // The application is over: a failing handler here must not keep the
    // modules from shutting down.
    (void)stage(ctx, K::BeforeModulesShutdown);

    for (std::size_t i = n; i-- > 0;) {
        if (auto s = co_await take_turn(list, i, ctx, kSyncShutdown, K::BeforeModulesShutdown); !s) co_return s;
    }

    if (auto s = stage(ctx, K::AfterModulesShutdown); !s) co_return s;
    if (auto s = stage(ctx, K::BeforeModulesShutdown); !s) co_return s;

    for (std::size_t i = n; i-- > 0;) {
        if (auto s = co_await take_turn(list, i, ctx, kAsyncShutdown, K::BeforeModulesShutdown); !s) co_return s;
    }

    if (auto s = stage(ctx, K::AfterModulesShutdown); !s) co_return s;
    if (auto s = stage(ctx, K::Shutdown); !s) co_return s;

    co_return app_result;
}

QELTRuntimeOutcome<QELTStatus> QELTAppRuntime::run_once() const {
    QELTAppRuntime copy = *this;
    return block_on_new_runtime(
        [&]() -> QELTStatus { return run(std::move(copy), QELTApplication{}).wait(); });
}

}  // namespace qelt
