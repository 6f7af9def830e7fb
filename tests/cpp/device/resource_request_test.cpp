#include "device/resource_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_clock.hpp"

namespace qelt {
namespace {

using test::DeviceClockTest;

QELTResourceRequest request_with_timeout(std::uint64_t timeout) {
    QELTResourceRequest r;
    r.request_id = "r1";
    r.device_type = QELTDeviceType::GPU;
    r.timeout_secs = timeout;
    return r;
}

QELTResourceAllocation allocate(std::uint64_t timeout) {
    auto made = QELTResourceAllocation::create("a1", "d1", "gpu0", request_with_timeout(timeout));
    return std::get<QELTResourceAllocation>(std::move(made));
}

TEST_F(DeviceClockTest, RemainingTimeCountsDownThroughZeroToNegative) {
    set_now({1'740'824'430, 123'456'000});
    const QELTResourceAllocation a = allocate(60);
    EXPECT_EQ(utc_rfc3339(a.allocated_at()), "2025-03-01T10:20:30.123456+00:00");
    EXPECT_EQ(utc_rfc3339(a.expires_at()), "2025-03-01T10:21:30.123456+00:00");
    EXPECT_EQ(a.to_string(),
              "QELTResourceAllocation(id: a1, device: gpu0 (d1), expires: 2025-03-01 10:21:30.123456 UTC)");

    EXPECT_EQ(a.remaining_time(), 60);
    advance(0, 1);
    EXPECT_EQ(a.remaining_time(), 59);
    advance(60, -1);  // the instant of expiry
    EXPECT_EQ(a.remaining_time(), 0);
    EXPECT_FALSE(a.is_expired());
    advance(0, 1);
    EXPECT_EQ(a.remaining_time(), 0);
    EXPECT_TRUE(a.is_expired());
    advance(0, 999'999'999);  // one full second past
    EXPECT_EQ(a.remaining_time(), -1);
    advance(1);
    EXPECT_EQ(a.remaining_time(), -2);
}

TEST_F(DeviceClockTest, ZeroTimeoutExpiresAfterItsInstant) {
    const QELTResourceAllocation a = allocate(0);
    EXPECT_EQ(a.allocated_at(), a.expires_at());
    EXPECT_FALSE(a.is_expired());
    EXPECT_EQ(a.remaining_time(), 0);
    advance(0, 1);
    EXPECT_TRUE(a.is_expired());
    EXPECT_EQ(a.remaining_time(), 0);
    advance(1);
    EXPECT_EQ(a.remaining_time(), -1);
}

TEST_F(DeviceClockTest, ExpiryOutsideTheRangeCreatesNothing) {
    set_now({kUtcMaxSecs - 60, 5});
    EXPECT_EQ(allocate(60).expires_at(), (UtcTime{kUtcMaxSecs, 5}));
    struct Case {
        std::uint64_t timeout;
        UtcAddError error;
    };
    const Case cases[] = {
        {61, UtcAddError::Overflow},
        {kMaxDurationSecs, UtcAddError::Overflow},
        {kMaxDurationSecs + 1, UtcAddError::SecondCountOutOfBounds},
        {std::uint64_t{1} << 63, UtcAddError::SecondCountOutOfBounds},
        {std::numeric_limits<std::uint64_t>::max(), UtcAddError::SecondCountOutOfBounds},
    };
    for (const auto& c : cases) {
        auto made = QELTResourceAllocation::create("a", "d", "n", request_with_timeout(c.timeout));
        ASSERT_TRUE(std::holds_alternative<UtcAddError>(made)) << c.timeout;
        EXPECT_EQ(std::get<UtcAddError>(made), c.error) << c.timeout;
    }
}

TEST_F(DeviceClockTest, AllocationKeepsItsOwnCopyOfTheRequest) {
    QELTResourceRequest r = request_with_timeout(5);
    r.required_capabilities = r.required_capabilities.with_custom_capability("k", "v");
    r.affinity = QELTAffinityRules{{{"zone", "a"}}, {}, {}};
    auto a = std::get<QELTResourceAllocation>(QELTResourceAllocation::create("a", "d", "n", r));
    r.required_capabilities.custom_capabilities["k"] = "changed";
    r.affinity->required_labels.clear();
    EXPECT_EQ(a.request().required_capabilities.custom_capabilities.at("k"), "v");
    EXPECT_EQ(a.request().affinity->required_labels.size(), 1u);
}

TEST(ResourceRequest, Texts) {
    EXPECT_EQ(request_with_timeout(60).to_string(),
              "QELTResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)");
    QELTResourceRequest r = request_with_timeout(std::numeric_limits<std::uint64_t>::max());
    r.priority = 255;
    r.request_id = "";
    r.device_type = QELTDeviceType::Storage;
    EXPECT_EQ(r.to_string(), "QELTResourceRequest(id: , type: Storage, priority: 255, timeout: 18446744073709551615s)");

    EXPECT_EQ(QELTResourceWeights{}.to_string(),
              "QELTResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)");
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ((QELTResourceWeights{std::nan(""), inf, -inf, -0.0}).to_string(),
              "QELTResourceWeights(compute: NaN, memory: inf, storage: -inf, bandwidth: -0)");
    const std::string tiny =
        QELTResourceWeights{1e21, 1e-7, 0.25, std::numeric_limits<double>::denorm_min()}.to_string();
    EXPECT_EQ(tiny.rfind("QELTResourceWeights(compute: 1000000000000000000000, memory: 0.0000001, storage: 0.25, "
                         "bandwidth: 0.000000000",
                         0),
              0u)
        << tiny;
    EXPECT_EQ(tiny.substr(tiny.size() - 4), "005)");  // 5e-324, its shortest digits
    EXPECT_EQ(QELTAffinityRules{}.to_string(), "QELTAffinityRules(required: 0, preferred: 0, forbidden: 0)");

    QELTDiscoveryResult d;
    EXPECT_EQ(d.to_string(), "QELTDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)");
    d.discovered_devices.emplace_back("a", QELTDeviceType::CPU);
    d.removed_devices = {"x", "y"};
    d.total_devices = 9;
    EXPECT_EQ(d.to_string(), "QELTDiscoveryResult(discovered: 1, updated: 0, removed: 2, total: 9)");
}

}  // namespace
}  // namespace qelt
