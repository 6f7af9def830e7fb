// A count that threads bring down and a test waits on: the wait ends at the
// event itself, and its bound, far above normal time, only turns a fault
// into a failure instead of a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qelt::test {

class Latch {
public:
    explicit Latch(std::size_t count = 1) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Extra calls once the count is down are harmless.
    void count_down() {
        std::lock_guard lk(mutex_);
        if (count_ > 0 && --count_ == 0) done_.notify_all();
    }
    bool is_down() {
        std::lock_guard lk(mutex_);
        return count_ == 0;
    }
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        std::unique_lock lk(mutex_);
        return done_.wait_for(lk, bound, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t count_;
};

}  // namespace qelt::test
