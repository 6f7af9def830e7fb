// The per-call runtime: every blocking Python method runs its body through
// `block_on_new_runtime`. The body runs on the calling thread; tasks it spawns
// run on an event loop that is created only when the first task is spawned,
// and everything spawned is cancelled and joined before the call returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace asio {
class io_context;
}

namespace qelt {

class QELTRuntime {
public:
    QELTRuntime();
    ~QELTRuntime();
    QELTRuntime(const QELTRuntime&) = delete;
    QELTRuntime& operator=(const QELTRuntime&) = delete;

    // The runtime of the current call on this thread, or null outside one.
    static QELTRuntime* current();

    // Runs `start` on the runtime's event loop thread; `start` sets up the
    // task's asynchronous work (timers, sockets, coroutines) on the loop.
    // Creates the loop and its thread on first use. Returns false when the
    // loop could not be created; `failure()` then says why.
    bool spawn(std::function<void(asio::io_context&)> start);

    // Stops the loop, drops every pending task and joins the loop thread.
    // Idempotent; the destructor calls it.
    void shutdown();

    bool has_started() const;
    const std::optional<std::string>& failure() const { return failure_; }

    // Makes this runtime current on the calling thread for a scope.
    class Scope {
    public:
        explicit Scope(QELTRuntime& rt);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        QELTRuntime* previous_;
    };

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    std::optional<std::string> failure_;
};

// The body's value, or the reason the runtime could not be created.
template <class R>
class QELTRuntimeOutcome {
public:
    explicit QELTRuntimeOutcome(R value) : value_(std::move(value)) {}
    explicit QELTRuntimeOutcome(std::string failure) : failure_(std::move(failure)) {}
    bool ok() const { return value_.has_value(); }
    R& value() { return *value_; }
    const std::string& failure() const { return failure_; }

private:
    std::optional<R> value_;
    std::string failure_;
};

template <>
class QELTRuntimeOutcome<void> {
public:
    QELTRuntimeOutcome() = default;
    explicit QELTRuntimeOutcome(std::string failure) : failed_(true), failure_(std::move(failure)) {}
    bool ok() const { return !failed_; }
    const std::string& failure() const { return failure_; }

private:
    bool failed_ = false;
    std::string failure_;
};

// Runs `body` on the calling thread with a fresh runtime current, then shuts
// that runtime down (cancelling and joining whatever was spawned) before
// returning. A call that spawns nothing starts no thread.
template <class F>
auto block_on_new_runtime(F&& body) -> QELTRuntimeOutcome<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    QELTRuntime rt;
    if constexpr (std::is_void_v<R>) {
        {
            QELTRuntime::Scope scope(rt);
            body();
        }
        rt.shutdown();
        if (rt.failure()) return QELTRuntimeOutcome<void>(*rt.failure());
        return QELTRuntimeOutcome<void>();
    } else {
        std::optional<R> value;
        {
            QELTRuntime::Scope scope(rt);
            value.emplace(body());
        }
        rt.shutdown();
        if (rt.failure()) return QELTRuntimeOutcome<R>(*rt.failure());
        return QELTRuntimeOutcome<R>(std::move(*value));
    }
}

}  // namespace qelt
