#include "net/child_reset.hpp"

#include <pthread.h>

#include <new>

namespace qelt::net {
namespace {

// Every enrolled hook. The list is never freed: an object may still
// withdraw during static destruction.
struct ChildResetList {
    std::mutex mutex;
    detail::ChildResetHook* head = nullptr;
};

ChildResetList& child_reset_list() {
    static ChildResetList* list = [] {
        auto* l = new ChildResetList;
        // Held across fork, so the child never sees the list half changed;
        // in the child (one thread) each object is reset before it is let go.
        ::pthread_atfork([] { child_reset_list().mutex.lock(); }, [] { child_reset_list().mutex.unlock(); },
                         [] {
                             auto& self = child_reset_list();
                             for (auto* h = self.head; h; h = h->next) h->reset(h->owner);
                             self.mutex.unlock();
                         });
        return l;
    }();
    return *list;
}

}  // namespace

namespace detail {

void enroll(ChildResetHook& hook) {
    auto& list = child_reset_list();
    std::lock_guard lk(list.mutex);
    hook.prev = nullptr;
    hook.next = list.head;
    if (list.head) list.head->prev = &hook;
    list.head = &hook;
}

void withdraw(ChildResetHook& hook) {
    auto& list = child_reset_list();
    std::lock_guard lk(list.mutex);
    if (hook.prev)
        hook.prev->next = hook.next;
    else if (list.head == &hook)
        list.head = hook.next;
    if (hook.next) hook.next->prev = hook.prev;
    hook.prev = hook.next = nullptr;
}

bool release_in_child(std::mutex& m) noexcept {
    if (m.try_lock()) {
        m.unlock();
        return false;
    }
    new (&m) std::mutex();
    return true;
}

}  // namespace detail

void ChildSafeMutex::reset_in_child(void* self) noexcept {
    (void)detail::release_in_child(static_cast<ChildSafeMutex*>(self)->mutex_);
}

}  // namespace qelt::net
