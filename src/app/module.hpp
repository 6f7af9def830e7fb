// The two module contracts and the slot that owns one module.
//
// A synchronous module runs each phase to completion on the caller's thread;
// an asynchronous module hands back a pending operation that the caller
// awaits. Both are driven only by the lifecycle runtime and read by the
// module sorter.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "app/async_op.hpp"
#include "core/error.hpp"

namespace qelt {

class QELTServiceContext;

class ServiceModule {
public:
    virtual ~ServiceModule() = default;

    // Valid while the module lives.
    virtual std::string_view name() const = 0;
    // True when a failure of this module ends the run.
    virtual bool is_critical() const = 0;
    virtual std::int32_t priority() const { return 0; }
    // Names of the modules this one depends on, in the module's own order.
    virtual std::vector<std::string_view> dependencies() const { return {}; }

    virtual QELTStatus init(QELTServiceContext&) { return {}; }
    virtual QELTStatus before_start(QELTServiceContext&) { return {}; }
    virtual QELTStatus start(QELTServiceContext&) { return {}; }
    virtual QELTStatus after_start(QELTServiceContext&) { return {}; }
    virtual QELTStatus before_shutdown(QELTServiceContext&) { return {}; }
    virtual QELTStatus shutdown(QELTServiceContext&) { return {}; }
    virtual QELTStatus after_shutdown(QELTServiceContext&) { return {}; }
};

// Every asynchronous module defines all eleven operations. The context stays
// alive until the returned operation has completed.
class AsyncServiceModule {
public:
    virtual ~AsyncServiceModule() = default;

    virtual std::string_view name() const = 0;
    virtual bool is_critical() const = 0;
    virtual std::int32_t priority() const = 0;
    virtual std::vector<std::string_view> dependencies() const = 0;

    virtual QELTAsyncOp init(const QELTServiceContext&) = 0;
    virtual QELTAsyncOp before_start(const QELTServiceContext&) = 0;
    virtual QELTAsyncOp start(const QELTServiceContext&) = 0;
    virtual QELTAsyncOp after_start(const QELTServiceContext&) = 0;
    virtual QELTAsyncOp before_shutdown(const QELTServiceContext&) = 0;
    virtual QELTAsyncOp shutdown(const QELTServiceContext&) = 0;
    virtual QELTAsyncOp after_shutdown(const QELTServiceContext&) = 0;
};

enum class ModuleKind : std::uint8_t { Sync, Async };

// One entry of the module list of the builder and the runtime: the owned
// module, the contract it is driven through, and the failed mark the runtime
// sets when the module fails without being critical (never cleared).
class ModuleSlot {
public:
    static ModuleSlot sync(std::unique_ptr<ServiceModule> module) { return ModuleSlot(std::move(module)); }
    static ModuleSlot async(std::unique_ptr<AsyncServiceModule> module) {
        return ModuleSlot(std::move(module));
    }

    ModuleSlot(ModuleSlot&&) noexcept = default;
    ModuleSlot& operator=(ModuleSlot&&) noexcept = default;

    ModuleKind kind() const { return module_.index() == 0 ? ModuleKind::Sync : ModuleKind::Async; }
    // The module behind the slot, or null when the slot is of the other kind.
    ServiceModule* as_sync() const {
        auto* p = std::get_if<0>(&module_);
        return p ? p->get() : nullptr;
    }
    AsyncServiceModule* as_async() const {
        auto* p = std::get_if<1>(&module_);
        return p ? p->get() : nullptr;
    }

    // The identity operations, whichever the kind.
    std::string_view name() const;
    bool is_critical() const;
    std::int32_t priority() const;
    std::vector<std::string_view> dependencies() const;

    bool failed = false;

private:
    explicit ModuleSlot(std::unique_ptr<ServiceModule> m) : module_(std::in_place_index<0>, std::move(m)) {}
    explicit ModuleSlot(std::unique_ptr<AsyncServiceModule> m)
        : module_(std::in_place_index<1>, std::move(m)) {}

    std::variant<std::unique_ptr<ServiceModule>, std::unique_ptr<AsyncServiceModule>> module_;
};

}  // namespace qelt
