// A pending asynchronous operation that yields one QELTStatus.
//
// Either an already completed value (`QELTAsyncOp::ready`) or a lazily started
// coroutine: nothing runs until the operation is awaited with `co_await` or
// driven with `wait()`. Awaiting transfers control straight into the
// operation and back, so a chain of operations runs entirely on the thread
// that drives it; no executor or thread is involved. An operation is used
// once: it yields its result at most once.
#pragma once

#include <coroutine>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace qelt {

class [[nodiscard]] QELTAsyncOp {
public:
    struct promise_type {
        std::optional<QELTStatus> result;
        std::coroutine_handle<> continuation;

        QELTAsyncOp get_return_object() {
            return QELTAsyncOp(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                auto next = h.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        void return_value(QELTStatus status) { result.emplace(std::move(status)); }
        // An exception must not cross the operation's boundary; it becomes an error value.
        void unhandled_exception() noexcept {
            result.emplace(QELTError::other("asynchronous operation raised an exception"));
        }
    };

    using handle_type = std::coroutine_handle<promise_type>;

    // An operation that completes at its first poll with `status`.
    static QELTAsyncOp ready(QELTStatus status = {}) { return QELTAsyncOp(std::move(status)); }

    QELTAsyncOp(QELTAsyncOp&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), value_(std::move(other.value_)) {
        other.value_.reset();
    }
    QELTAsyncOp& operator=(QELTAsyncOp&& other) noexcept {
        if (this != &other) {
            destroy();
            handle_ = std::exchange(other.handle_, nullptr);
            value_ = std::move(other.value_);
            other.value_.reset();
        }
        return *this;
    }
    QELTAsyncOp(const QELTAsyncOp&) = delete;
    QELTAsyncOp& operator=(const QELTAsyncOp&) = delete;
    ~QELTAsyncOp() { destroy(); }

    // Drives the operation to completion on the calling thread and returns its
    // result. Operations of this system never suspend on anything but other
    // operations of this type, so one resume runs the whole chain.
    QELTStatus wait() {
        if (value_) return take_value();
        if (!handle_) return consumed();
        if (!handle_.done()) handle_.resume();
        if (!handle_.done())
            return QELTError::invalid_state("asynchronous operation cannot complete on this thread");
        return take_result();
    }

    struct Awaiter {
        QELTAsyncOp& op;
        bool await_ready() const noexcept {
            return op.value_.has_value() || !op.handle_ || op.handle_.done();
        }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            op.handle_.promise().continuation = awaiting;
            return op.handle_;
        }
        QELTStatus await_resume() {
            if (op.value_) return op.take_value();
            if (!op.handle_) return consumed();
            return op.take_result();
        }
    };
    Awaiter operator co_await() & noexcept { return Awaiter{*this}; }
    Awaiter operator co_await() && noexcept { return Awaiter{*this}; }

private:
    explicit QELTAsyncOp(handle_type h) : handle_(h) {}
    explicit QELTAsyncOp(QELTStatus status) : value_(std::move(status)) {}

    static QELTStatus consumed() {
        return QELTError::invalid_state("asynchronous operation already consumed");
    }

    QELTStatus take_value() {
        QELTStatus out = std::move(*value_);
        value_.reset();
        handle_ = nullptr;
        return out;
    }
    QELTStatus take_result() {
        auto& result = handle_.promise().result;
        QELTStatus out = result ? std::move(*result) : consumed();
        destroy();
        return out;
    }
    void destroy() {
        if (handle_) handle_.destroy();
        handle_ = nullptr;
    }

    handle_type handle_ = nullptr;
    std::optional<QELTStatus> value_;
};

}  // namespace qelt
