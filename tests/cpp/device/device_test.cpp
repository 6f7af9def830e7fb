#include "device/device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/device_control_module.hpp"
#include "device/device_health.hpp"
#include "test_clock.hpp"

namespace qelt {
namespace {

using test::DeviceClockTest;

QELTDeviceHealthMetrics full_battery() {
    QELTDeviceHealthMetrics m;
    m.battery_level_percent = 100;
    return m;
}

TEST(DeviceHealth, DynamicScores) {
    struct Case {
        const char* what;
        QELTDeviceType type;
        QELTDeviceStatus status;
        QELTDeviceHealthMetrics m;
        int score;
    };
    auto with = [](auto set) {
        QELTDeviceHealthMetrics m = full_battery();
        set(m);
        return m;
    };
    using T = QELTDeviceType;
    using S = QELTDeviceStatus;
    const Case cases[] = {
        {"zero metrics", T::CPU, S::Available, {}, 60},
        {"zero metrics busy", T::CPU, S::Busy, {}, 40},
        {"zero metrics storage", T::Storage, S::Available, {}, 30},
        {"gpu with every charge", T::GPU, S::Available, with([](auto& m) {
             m.cpu_usage_percent = 50;
             m.memory_usage_percent = 40;
             m.temperature_celsius = 90;
             m.error_count = 2;
             m.response_time_ms = 70;
         }),
         34},
        {"cpu 33 truncates", T::CPU, S::Available, with([](auto& m) { m.cpu_usage_percent = 33; }), 93},
        {"network latency 300", T::Network, S::Available, with([](auto& m) { m.network_latency_ms = 300; }), 0},
        {"latency ignored on cpu", T::CPU, S::Available, with([](auto& m) { m.network_latency_ms = 300; }), 100},
        {"iops 99", T::Storage, S::Available, with([](auto& m) { m.disk_iops = 99; }), 99},
        {"iops 100", T::Storage, S::Available, with([](auto& m) { m.disk_iops = 100; }), 100},
        {"iops ignored on gpu", T::GPU, S::Available, with([](auto&) {}), 100},
        {"response 50 free", T::CPU, S::Available, with([](auto& m) { m.response_time_ms = 50; }), 100},
        {"response 51", T::CPU, S::Available, with([](auto& m) { m.response_time_ms = 51; }), 99},
        {"temperature 80 free", T::CPU, S::Available, with([](auto& m) { m.temperature_celsius = 80; }), 100},
        {"temperature 81", T::CPU, S::Available, with([](auto& m) { m.temperature_celsius = 81; }), 98},
        {"battery 20 free", T::CPU, S::Available, with([](auto& m) { m.battery_level_percent = 20; }), 100},
        {"battery 19.5", T::CPU, S::Available, with([](auto& m) { m.battery_level_percent = 19.5; }), 99},
        {"20 errors", T::CPU, S::Available, with([](auto& m) { m.error_count = 20; }), 0},
        {"max errors", T::CPU, S::Available,
         with([](auto& m) { m.error_count = std::numeric_limits<std::uint32_t>::max(); }), 0},
        {"cpu load above 100", T::CPU, S::Available, with([](auto& m) { m.cpu_usage_percent = 200; }), 60},
        {"negative load clamps at 100", T::CPU, S::Available, with([](auto& m) { m.cpu_usage_percent = -1e300; }), 100},
        {"huge temperature", T::CPU, S::Available, with([](auto& m) { m.temperature_celsius = 1e308; }), 0},
        {"infinite response", T::CPU, S::Available,
         with([](auto& m) { m.response_time_ms = std::numeric_limits<double>::infinity(); }), 0},
        {"nan cpu", T::CPU, S::Available, with([](auto& m) { m.cpu_usage_percent = std::nan(""); }), 0},
        {"inf minus inf", T::CPU, S::Available, with([](auto& m) {
             m.cpu_usage_percent = -std::numeric_limits<double>::infinity();
             m.response_time_ms = std::numeric_limits<double>::infinity();
         }),
         0},
        {"unknown status", T::CPU, S::Unknown, with([](auto&) {}), 0},
        {"maintenance", T::CPU, S::Maintenance, with([](auto&) {}), 60},
    };
    for (const auto& c : cases) {
        QELTDevice d("dev", c.type);
        d.set_status(c.status);
        EXPECT_EQ(d.dynamic_health_score(c.m), c.score) << c.what;
        EXPECT_EQ(dynamic_health_score(c.status, c.type, c.m), c.score) << c.what;
    }
}

TEST(DeviceHealth, StaticScoreByStatus) {
    const std::pair<QELTDeviceStatus, int> cases[] = {
        {QELTDeviceStatus::Unknown, 0},   {QELTDeviceStatus::Available, 100}, {QELTDeviceStatus::Busy, 80},
        {QELTDeviceStatus::Error, 10},    {QELTDeviceStatus::Offline, 20},    {QELTDeviceStatus::Maintenance, 60},
        {QELTDeviceStatus::Degraded, 40}, {QELTDeviceStatus::Allocated, 80},
    };
    QELTDevice d("dev", QELTDeviceType::CPU);
    EXPECT_EQ(d.health_score(), 0);
    for (const auto& [status, score] : cases) {
        d.set_status(status);
        EXPECT_EQ(d.health_score(), score) << device_status_name(status);
    }
}

TEST_F(DeviceClockTest, ResponsivenessCountsWholeSecondsSinceLastSeen) {
    QELTDevice d("dev", QELTDeviceType::CPU);
    EXPECT_TRUE(d.is_responsive(1));
    EXPECT_FALSE(d.is_responsive(0));
    EXPECT_FALSE(d.is_responsive(-1));

    advance(0, 999'999'999);
    EXPECT_TRUE(d.is_responsive(1));
    advance(0, 1);
    EXPECT_FALSE(d.is_responsive(1));
    EXPECT_TRUE(d.is_responsive(2));
    EXPECT_TRUE(d.is_responsive(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(d.is_responsive(std::numeric_limits<std::int64_t>::min()));

    // Stamping operations bring it back; the others leave last_seen alone.
    advance(100);
    d.add_tag("t");
    d.add_metadata("k", "v");
    d.set_group("g");
    d.set_location("here");
    EXPECT_FALSE(d.is_responsive(30));
    for (auto stamp :
         {+[](QELTDevice& x) { x.update_last_seen(); }, +[](QELTDevice& x) { x.set_status(QELTDeviceStatus::Busy); },
          +[](QELTDevice& x) { x.update_health_metrics({}); }, +[](QELTDevice& x) { x.increment_error_count(); },
          +[](QELTDevice& x) { x.update_throughput(7); }}) {
        advance(100);
        ASSERT_FALSE(d.is_responsive(30));
        stamp(d);
        EXPECT_TRUE(d.is_responsive(30));
    }
    // A copy keeps the stamp of its original.
    advance(100);
    EXPECT_FALSE(d.with_capabilities({}).is_responsive(30));
}

TEST_F(DeviceClockTest, HealthVerdict) {
    const QELTDeviceHealthMetrics good = full_battery();
    QELTDevice d("dev", QELTDeviceType::CPU);

    d.set_status(QELTDeviceStatus::Maintenance);
    EXPECT_TRUE(d.is_healthy(good, 30));  // 60 > 50
    EXPECT_FALSE(d.is_healthy(good, 0));  // not responsive
    d.set_status(QELTDeviceStatus::Busy);
    EXPECT_FALSE(d.is_healthy({}, 30));   // 40
    EXPECT_TRUE(d.is_healthy(good, 30));  // 80

    QELTDeviceHealthMetrics fifty = good;  // Available: 100 - 50 = 50, not above 50
    fifty.response_time_ms = 100;
    d.set_status(QELTDeviceStatus::Available);
    EXPECT_FALSE(d.is_healthy(fifty, 30));
    fifty.response_time_ms = 99;
    EXPECT_TRUE(d.is_healthy(fifty, 30));

    for (auto s :
         {QELTDeviceStatus::Unknown, QELTDeviceStatus::Error, QELTDeviceStatus::Offline, QELTDeviceStatus::Degraded}) {
        d.set_status(s);
        EXPECT_FALSE(d.is_healthy(good, 30)) << device_status_name(s);
    }

    d.set_status(QELTDeviceStatus::Available);
    advance(31);
    EXPECT_FALSE(d.is_healthy(good, 30));
}

TEST(Device, CreationValuesAndCopies) {
    QELTDevice d("", QELTDeviceType::Sensor);
    EXPECT_EQ(d.name(), "");
    EXPECT_EQ(d.id().size(), 36u);
    EXPECT_EQ(d.id()[14], '4');
    EXPECT_EQ(d.status(), QELTDeviceStatus::Unknown);
    EXPECT_FALSE(d.get_allocation_id());
    EXPECT_FALSE(d.location());
    EXPECT_FALSE(d.group());
    EXPECT_TRUE(d.tags().empty());
    EXPECT_NE(QELTDevice("", QELTDeviceType::Sensor).id(), d.id());

    const QELTDevice copy = d.with_capabilities(QELTDeviceCapabilities{}.with_compute_units(8));
    EXPECT_EQ(copy.id(), d.id());
    EXPECT_EQ(copy.capabilities().compute_units, 8u);
    EXPECT_FALSE(d.capabilities().compute_units);
}

TEST(Device, ErrorCountSaturates) {
    QELTDevice d("dev", QELTDeviceType::CPU);
    QELTDeviceHealthMetrics m;
    m.error_count = std::numeric_limits<std::uint32_t>::max() - 1;
    d.update_health_metrics(m);
    d.increment_error_count();
    d.increment_error_count();
    EXPECT_EQ(d.health_metrics().error_count, std::numeric_limits<std::uint32_t>::max());
}

TEST(DeviceCapabilities, MeetsRequirements) {
    using C = QELTDeviceCapabilities;
    const C none;
    const C four = C{}.with_compute_units(4);
    struct Case {
        const char* what;
        C offered, required;
        bool met;
    };
    const Case cases[] = {
        {"empty requirement, empty offer", none, none, true},
        {"empty requirement", C{}.with_memory_gb(1).with_custom_capability("k", "v"), none, true},
        {"units equal", four, four, true},
        {"units more", C{}.with_compute_units(8), four, true},
        {"units fewer", C{}.with_compute_units(3), four, false},
        {"units absent", none, four, false},
        {"units huge", C{}.with_compute_units(UINT64_MAX), C{}.with_compute_units(UINT64_MAX - 1), true},
        {"memory equal", C{}.with_memory_gb(1.5), C{}.with_memory_gb(1.5), true},
        {"memory less", C{}.with_memory_gb(1.25), C{}.with_memory_gb(1.5), false},
        {"storage absent", none, C{}.with_storage_gb(0), false},
        {"bandwidth more", C{}.with_bandwidth_gbps(10), C{}.with_bandwidth_gbps(1), true},
        {"bandwidth less", C{}.with_bandwidth_gbps(0.5), C{}.with_bandwidth_gbps(1), false},
        {"nan required passes", C{}.with_memory_gb(1), C{}.with_memory_gb(std::nan("")), true},
        {"custom equal", C{}.with_custom_capability("arch", "x86").with_custom_capability("os", "linux"),
         C{}.with_custom_capability("arch", "x86"), true},
        {"custom case differs", C{}.with_custom_capability("arch", "x86"), C{}.with_custom_capability("arch", "X86"),
         false},
        {"custom key missing", C{}.with_custom_capability("os", "linux"), C{}.with_custom_capability("arch", "x86"),
         false},
        {"all but one", C{}.with_compute_units(4).with_memory_gb(8), C{}.with_compute_units(4).with_memory_gb(16),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.offered.meets_requirements(c.required), c.met) << c.what;
}

TEST(DeviceCapabilities, BuildersLeaveTheReceiver) {
    const QELTDeviceCapabilities base = QELTDeviceCapabilities{}.with_custom_capability("k", "1");
    const auto changed = base.with_custom_capability("k", "2").with_storage_gb(3);
    EXPECT_EQ(base.custom_capabilities.at("k"), "1");
    EXPECT_FALSE(base.storage_gb);
    EXPECT_EQ(changed.custom_capabilities.at("k"), "2");
    EXPECT_EQ(changed.storage_gb, 3.0);
}

TEST(DeviceControlModule, ConfigText) {
    EXPECT_EQ(QELTDeviceControlModule().get_config(),
              "QELTDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: true, "
              "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
              "discovery_timeout_secs: 30, max_devices_per_type: 100 }");
    QELTDeviceControlConfig c;
    c.enable_gpu_discovery = false;
    c.discovery_timeout_secs = 0;
    c.max_devices_per_type = UINT64_MAX;
    EXPECT_EQ(QELTDeviceControlModule(c).get_config(),
              "QELTDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: false, "
              "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
              "discovery_timeout_secs: 0, max_devices_per_type: 18446744073709551615 }");
}

}  // namespace
}  // namespace qelt
