#include "core/log_facade.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace qelt::facade {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;  // guarded by g_mutex
std::atomic<bool> g_enabled{false};

}  // namespace

Sink set_sink(Sink sink) {
    std::shared_ptr<const Sink> next;
    if (sink) next = std::make_shared<const Sink>(std::move(sink));
    std::lock_guard lk(g_mutex);
    auto prev = std::exchange(g_sink, std::move(next));
    g_enabled.store(g_sink != nullptr, std::memory_order_release);
    return prev ? *prev : Sink{};
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

void log(Level level, std::string_view target, std::string_view message) {
    if (!enabled()) return;
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lk(g_mutex);
        sink = g_sink;
    }
    // Called outside the lock so a sink may log or swap sinks itself.
    if (sink) (*sink)(level, target, message);
}

}  // namespace qelt::facade
