// The wall clock the logger reads; tests substitute a fixed one.
#pragma once

#include <chrono>
#include <functional>

namespace qelt {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// The system clock, or `clock` when it is set.
inline std::chrono::system_clock::time_point log_clock_now(const LogClock& clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace qelt
