#include "core/log_facade.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace qelt::facade {
namespace {

// Never destroyed: a thread left running at exit (a flush thread that did
// not finish in time) may still log after static destructors have run.
struct State {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;  // guarded by mutex
    std::atomic<bool> enabled{false};
};

State& state() {
    static State* s = [] {
        auto* st = new State;
        // A child made by fork() must not inherit the lock held by another thread.
        ::pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); }, [] { state().mutex.unlock(); });
        return st;
    }();
    return *s;
}

}  // namespace

Sink set_sink(Sink sink) {
    std::shared_ptr<const Sink> next;
    if (sink) next = std::make_shared<const Sink>(std::move(sink));
    auto& s = state();
    std::shared_ptr<const Sink> prev;
    {
        std::lock_guard lk(s.mutex);
        prev = std::exchange(s.sink, std::move(next));
        s.enabled.store(s.sink != nullptr, std::memory_order_release);
    }
    return prev ? *prev : Sink{};
}

bool enabled() { return state().enabled.load(std::memory_order_acquire); }

void log(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    if (!s.enabled.load(std::memory_order_acquire)) return;
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lk(s.mutex);
        sink = s.sink;
    }
    // Called outside the lock so a sink may log or swap sinks itself.
    if (sink) (*sink)(level, target, message);
}

}  // namespace qelt::facade
