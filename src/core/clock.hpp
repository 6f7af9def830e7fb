// The wall-clock seam components take so tests can fix the time, and the
// time since the epoch as an unsigned count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qelt {

// Empty: the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The system clock, or `clock` when it is set.
inline std::chrono::system_clock::time_point wall_now(const WallClock& clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}

// Whole `Unit`s since the epoch, truncated; 0 for a time before the epoch.
template <class Unit>
std::uint64_t since_epoch_clamped(std::chrono::system_clock::time_point tp) {
    const auto since = tp.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(since).count());
}

}  // namespace qelt
