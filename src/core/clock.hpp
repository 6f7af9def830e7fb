// The clock seams components take so tests can fix the time, and the time
// since a clock's epoch as an unsigned count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qelt {

// Empty: the system clock. For times that are shown or stored as dates.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Empty: the system's steady clock. For elapsed time, ages and deadlines:
// it never steps when the wall clock is set back or forward.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The system clock, or `clock` when it is set.
inline std::chrono::system_clock::time_point wall_now(const WallClock& clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}

// The steady clock, or `clock` when it is set.
inline std::chrono::steady_clock::time_point monotonic_now(const MonotonicClock& clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

// Whole `Unit`s since the clock's epoch, truncated; 0 for a time before it.
template <class Unit, class Clock, class Duration>
std::uint64_t since_epoch_clamped(std::chrono::time_point<Clock, Duration> tp) {
    const auto since = tp.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(since).count());
}

}  // namespace qelt
