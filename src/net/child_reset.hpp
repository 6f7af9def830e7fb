// What a forked child must not take over from its parent as it stands: locks
// that a parent thread held across a wait on a server, and connections whose
// sockets the parent still uses. An object enrolls a hook; in the child, on
// its only thread and before fork returns there, every hook is told.
#pragma once

#include <mutex>

namespace qelt::net {

namespace detail {
struct ChildResetHook {
    void* owner = nullptr;
    void (*reset)(void* owner) noexcept = nullptr;
    ChildResetHook* prev = nullptr;
    ChildResetHook* next = nullptr;
};
void enroll(ChildResetHook& hook);
void withdraw(ChildResetHook& hook);

// In a child: true when the mutex was held at fork (by a thread the child
// does not have), which leaves it unlocked all the same.
bool release_in_child(std::mutex& m) noexcept;
}  // namespace detail

// A mutex for a lock held across a wait on a server. A forked child finds
// it unlocked: a thread that held it at fork does not exist in the child and
// would never let it go.
class ChildSafeMutex {
public:
    ChildSafeMutex() {
        hook_.owner = this;
        hook_.reset = &reset_in_child;
        detail::enroll(hook_);
    }
    ~ChildSafeMutex() { detail::withdraw(hook_); }
    ChildSafeMutex(const ChildSafeMutex&) = delete;
    ChildSafeMutex& operator=(const ChildSafeMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static void reset_in_child(void* self) noexcept;

    std::mutex mutex_;
    detail::ChildResetHook hook_;
};

}  // namespace qelt::net
