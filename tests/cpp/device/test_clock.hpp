// A settable clock for the device area, restored to the system clock when the
// fixture ends.
#pragma once

#include <gtest/gtest.h>

#include "device/utc_time.hpp"

namespace qelt::test {

class DeviceClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        now_ = {1'700'000'000, 250'000'000};
        set_utc_clock([] { return now_; });
    }
    void TearDown() override { set_utc_clock(nullptr); }

    static void set_now(UtcTime t) { now_ = t; }
    static void advance(std::int64_t secs, std::int64_t nanos = 0) {
        std::int64_t n = static_cast<std::int64_t>(now_.nanos) + nanos;
        std::int64_t s = now_.secs + secs + n / 1'000'000'000;
        n %= 1'000'000'000;
        if (n < 0) {
            n += 1'000'000'000;
            --s;
        }
        now_ = {s, static_cast<std::uint32_t>(n)};
    }

    static inline UtcTime now_{};
};

}  // namespace qelt::test
