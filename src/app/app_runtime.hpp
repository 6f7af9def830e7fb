// The lifecycle runtime: a service context and the ordered module list, and
// the driver that takes the application through one complete pass.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/async_op.hpp"
#include "app/module.hpp"
#include "context/service_context.hpp"
#include "core/error.hpp"
#include "core/lock.hpp"
#include "core/runtime.hpp"

namespace qelt {

// Called once per run, after every module has started. An empty function
// counts as one that succeeds.
using QELTApplication = std::function<QELTAsyncOp(const QELTServiceContext&)>;

class QELTAppRuntime {
public:
    using ModuleList = RwLock<std::vector<ModuleSlot>>;

    // Takes the context and the already ordered module list; the runtime never
    // reorders it. Made only by the application builder.
    QELTAppRuntime(QELTServiceContext context, std::vector<ModuleSlot> modules);

    // A copy shares the module list (and with it the failed marks) and the
    // context's logger, configuration manager and hook bus.
    QELTAppRuntime(const QELTAppRuntime&) = default;
    QELTAppRuntime& operator=(const QELTAppRuntime&) = default;
    QELTAppRuntime(QELTAppRuntime&&) noexcept = default;
    QELTAppRuntime& operator=(QELTAppRuntime&&) noexcept = default;

    // The driver: stage hooks, initialisation and start of the synchronous
    // modules, then of the asynchronous ones, the application function, and
    // shutdown of both in reverse order. Yields the application's result
    // unless a critical module, a hook or the module list's lock failed first.
    static QELTAsyncOp run(QELTAppRuntime runtime, QELTApplication application);

    // What Python's `run` does: a fresh per-call runtime made current on the
    // calling thread, and a copy of this runtime driven to completion there
    // with an application that does nothing. The outer failure is the
    // per-call runtime's own (it could not be made).
    QELTRuntimeOutcome<QELTStatus> run_once() const;

    const QELTServiceContext& context() const { return context_; }
    const std::shared_ptr<ModuleList>& modules() const { return modules_; }

private:
    QELTServiceContext context_;
    std::shared_ptr<ModuleList> modules_;
};

}  // namespace qelt
