// Read/write lock around one value that remembers an abnormal end of an
// exclusive holder ("poisoned") and reports it as a QELTLockError instead of
// handing out a value that may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qelt {

struct QELTLockError {
    std::string context;
    bool poisoned = true;

    std::string fmt() const {
        return (poisoned ? "Lock poisoned during acquisition: " : "Lock acquisition failed: ") + context;
    }
};

// A guard or the lock error; a guard is only ever handed out for a healthy lock.
template <class Guard>
class [[nodiscard]] LockResult {
public:
    LockResult(Guard g) : guard_(std::move(g)) {}
    LockResult(QELTLockError e) : error_(std::move(e)) {}

    bool ok() const { return guard_.has_value(); }
    explicit operator bool() const { return ok(); }
    Guard& operator*() { return *guard_; }
    Guard* operator->() { return &*guard_; }
    const QELTLockError& error() const { return error_; }

private:
    std::optional<Guard> guard_;
    QELTLockError error_;
};

template <class T>
class RwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(const RwLock* l, std::shared_lock<std::shared_mutex> lk) : lock_(l), lk_(std::move(lk)) {}
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        const RwLock* lock_;
        std::shared_lock<std::shared_mutex> lk_;
    };

    class WriteGuard {
    public:
        WriteGuard(RwLock* l, std::unique_lock<std::shared_mutex> lk)
            : lock_(l), lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}
        WriteGuard(WriteGuard&& o) noexcept
            : lock_(std::exchange(o.lock_, nullptr)), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            // Unwinding past an exclusive holder leaves the value suspect.
            if (lock_ && lk_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                lock_->poisoned_.store(true, std::memory_order_release);
        }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        RwLock* lock_;
        std::unique_lock<std::shared_mutex> lk_;
        int exceptions_;
    };

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Blocks until shared access is granted; no time-out.
    LockResult<ReadGuard> read_safe(std::string_view context) const {
        std::shared_lock<std::shared_mutex> lk(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return QELTLockError{std::string(context), true};
        return ReadGuard(this, std::move(lk));
    }

    // Blocks until exclusive access is granted; no time-out.
    LockResult<WriteGuard> write_safe(std::string_view context) {
        std::unique_lock<std::shared_mutex> lk(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return QELTLockError{std::string(context), true};
        return WriteGuard(this, std::move(lk));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace qelt
