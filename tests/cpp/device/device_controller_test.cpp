#include "device/device_controller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "device/device_health.hpp"
#include "device/discovery/device_discovery.hpp"
#include "support/capture_log.hpp"
#include "support/fork_child.hpp"
#include "test_clock.hpp"

namespace qelt {
namespace {

using test::CaptureLog;
using test::DeviceClockTest;
using S = QELTDeviceStatus;
using T = QELTDeviceType;

// The 64-bit draw whose top 53 bits read as `u` (u a multiple of 2^-53).
std::uint64_t draw_for(double u) { return static_cast<std::uint64_t>(u * 0x1.0p53) << 11; }

// Hands out queued numbers, then ones that never add a simulated device.
struct ScriptedRandom {
    std::shared_ptr<std::deque<std::uint64_t>> queue = std::make_shared<std::deque<std::uint64_t>>();
    void push(std::uint64_t v) const { queue->push_back(v); }
    void push_u(double u) const { push(draw_for(u)); }
    DeviceRandom source() const {
        return [q = queue] {
            if (q->empty()) return draw_for(0.5);
            auto v = q->front();
            q->pop_front();
            return v;
        };
    }
};

// An engine whose passes answer from a script (an empty list once it runs out).
class ScriptedEngine : public QELTDeviceDiscovery {
public:
    ScriptedEngine() : QELTDeviceDiscovery(DiscoveryConfig{}, SystemInfo{}) {}
    QELTResult<std::vector<QELTDevice>> discover_all() override {
        ++calls;
        if (replies.empty()) return std::vector<QELTDevice>{};
        auto r = std::move(replies.front());
        replies.pop_front();
        return r;
    }
    std::deque<QELTResult<std::vector<QELTDevice>>> replies;
    int calls = 0;
};

QELTDevice make(T type, S status = S::Available, QELTDeviceHealthMetrics m = {}, QELTDeviceCapabilities caps = {}) {
    QELTDevice d("dev", type);
    d.update_health_metrics(m);
    d.set_status(status);
    return d.with_capabilities(std::move(caps));
}

QELTDevice copy_of(const QELTDeviceController& c, const std::string& id) {
    auto slot = c.device_slot(id);
    EXPECT_TRUE(slot) << id;
    std::shared_lock lk(slot->lock);
    return slot->device;
}

// Holds a device's lock from another thread until released.
class LockHolder {
public:
    LockHolder(std::shared_ptr<QELTDeviceController::Slot> slot, bool exclusive) {
        std::promise<void> held;
        auto ready = held.get_future();
        thread_ = std::thread([this, slot, exclusive, held = std::move(held)]() mutable {
            if (exclusive)
                slot->lock.lock();
            else
                slot->lock.lock_shared();
            held.set_value();
            release_.get_future().wait();
            if (exclusive)
                slot->lock.unlock();
            else
                slot->lock.unlock_shared();
        });
        ready.wait();
    }
    ~LockHolder() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> release_;
    std::thread thread_;
};

// ---------------------------------------------------------------- registry and allocation

TEST(DeviceController, NewControllerIsEmpty) {
    QELTDeviceController c;
    EXPECT_EQ(c.device_count(), 0u);
    EXPECT_TRUE(c.get_all_devices().empty());
    EXPECT_TRUE(c.get_devices_by_type(T::GPU).empty());
    EXPECT_FALSE(c.find_suitable_device(T::CPU, {}));
    auto a = c.allocate_device("x", "a1");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().fmt(), "Device not found: x");
    auto r = c.release_device_by_allocation("a1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "Allocation not found: a1");
    EXPECT_EQ(c.start_health_checks(30), "Health check task started with interval 30 seconds");
}

TEST(DeviceController, AllocateAndRelease) {
    QELTDeviceController c;
    QELTDevice d = make(T::CPU);
    QELTDevice e = make(T::CPU);
    ASSERT_TRUE(c.register_device(d));
    ASSERT_TRUE(c.register_device(e));
    EXPECT_FALSE(c.register_device(d));
    EXPECT_EQ(c.device_count(), 2u);

    ASSERT_TRUE(c.allocate_device(d.id(), "a1").ok());
    EXPECT_EQ(copy_of(c, d.id()).status(), S::Busy);
    EXPECT_EQ(copy_of(c, d.id()).get_allocation_id(), "a1");

    auto again = c.allocate_device(d.id(), "a2");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), QELTErrorKind::DeviceAllocationFailed);
    EXPECT_EQ(again.error().fmt(), "Device allocation failed for " + d.id() + ": Device not available");

    // An id in use is refused before the device is looked at, and changes nothing.
    auto in_use = c.allocate_device(e.id(), "a1");
    ASSERT_FALSE(in_use.ok());
    EXPECT_EQ(in_use.error().fmt(), "Device allocation failed for " + e.id() + ": Allocation ID already in use");
    EXPECT_EQ(copy_of(c, e.id()).status(), S::Available);
    EXPECT_FALSE(copy_of(c, e.id()).get_allocation_id());
    EXPECT_EQ(copy_of(c, d.id()).get_allocation_id(), "a1");
    EXPECT_EQ(c.allocate_device("nope", "a1").error().fmt(), "Device not found: nope");
    // ... and checked before availability.
    EXPECT_EQ(c.allocate_device(d.id(), "a1").error().field(1), "Allocation ID already in use");

    ASSERT_TRUE(c.release_device_by_allocation("a1").ok());
    EXPECT_EQ(copy_of(c, d.id()).status(), S::Available);
    EXPECT_FALSE(copy_of(c, d.id()).get_allocation_id());
    EXPECT_EQ(c.release_device_by_allocation("a1").error().fmt(), "Allocation not found: a1");
    EXPECT_TRUE(c.allocate_device(e.id(), "a1").ok());
    EXPECT_TRUE(c.allocate_device(d.id(), "").ok());  // any text, the empty one too
}

TEST(DeviceController, ReleaseAllTurnsOnlyBusyIntoAvailable) {
    QELTDeviceController c;
    QELTDevice busy = make(T::GPU);
    QELTDevice degraded = make(T::GPU);
    ASSERT_TRUE(c.register_device(busy));
    ASSERT_TRUE(c.register_device(degraded));
    ASSERT_TRUE(c.allocate_device(busy.id(), "a1").ok());
    ASSERT_TRUE(c.allocate_device(degraded.id(), "a2").ok());
    c.device_slot(degraded.id())->device.set_status(S::Degraded);

    c.release_all_devices();
    EXPECT_EQ(copy_of(c, busy.id()).status(), S::Available);
    EXPECT_EQ(copy_of(c, degraded.id()).status(), S::Degraded);
    EXPECT_FALSE(copy_of(c, degraded.id()).get_allocation_id());
    EXPECT_EQ(c.release_device_by_allocation("a1").error().fmt(), "Allocation not found: a1");
}

TEST(DeviceController, BestFitScores) {
    auto units = [](std::uint64_t n) { return QELTDeviceCapabilities{}.with_compute_units(n); };
    {
        QELTDeviceController c;
        QELTDevice small = make(T::CPU, S::Available, {}, units(8));
        QELTDevice big = make(T::CPU, S::Available, {}, units(16));
        ASSERT_TRUE(c.register_device(small));
        ASSERT_TRUE(c.register_device(big));
        EXPECT_EQ(c.find_suitable_device(T::CPU, {})->id(), big.id());  // 10016 against 10008
        EXPECT_FALSE(c.find_suitable_device(T::GPU, {}));
    }
    {
        // Equal scores keep the first registered; 0.09 GB adds nothing (0.9 truncates).
        QELTDeviceController c;
        QELTDevice first = make(T::CPU, S::Available, {}, units(8));
        QELTDevice second = make(T::CPU, S::Available, {}, units(8).with_memory_gb(0.09));
        ASSERT_TRUE(c.register_device(first));
        ASSERT_TRUE(c.register_device(second));
        EXPECT_EQ(c.find_suitable_device(T::CPU, {})->id(), first.id());
        // A requirement the first cannot meet.
        EXPECT_EQ(c.find_suitable_device(T::CPU, QELTDeviceCapabilities{}.with_memory_gb(0.05))->id(), second.id());
        EXPECT_FALSE(c.find_suitable_device(T::CPU, units(9)));
    }
    {
        // A device of 2^32 + 5 units outscores one of 100 rather than wrapping to 5.
        QELTDeviceController c;
        QELTDevice modest = make(T::GPU, S::Available, {}, units(100));
        QELTDevice huge = make(T::GPU, S::Available, {}, units((1ull << 32) + 5).with_bandwidth_gbps(1e300));
        ASSERT_TRUE(c.register_device(modest));
        ASSERT_TRUE(c.register_device(huge));
        EXPECT_EQ(c.find_suitable_device(T::GPU, {})->id(), huge.id());
    }
    {
        // Never an allocated or unavailable device, whatever it offers.
        QELTDeviceController c;
        QELTDevice taken = make(T::Storage, S::Available, {}, units(5000));
        QELTDevice down = make(T::Storage, S::Error, {}, units(5000));
        QELTDevice plain = make(T::Storage, S::Available, {}, units(1));
        for (const auto& d : {taken, down, plain}) ASSERT_TRUE(c.register_device(d));
        ASSERT_TRUE(c.allocate_device(taken.id(), "a").ok());
        EXPECT_EQ(c.find_suitable_device(T::Storage, {})->id(), plain.id());
    }
}

TEST(DeviceController, TryOnlyOperationsSkipALockedDevice) {
    ScriptedRandom random;
    QELTDeviceController c(nullptr, random.source());
    QELTDevice held = make(T::CPU);
    QELTDevice free = make(T::CPU);
    ASSERT_TRUE(c.register_device(held));
    ASSERT_TRUE(c.register_device(free));
    ASSERT_TRUE(c.allocate_device(held.id(), "a1").ok());

    {
        LockHolder writer(c.device_slot(held.id()), true);
        auto all = c.get_all_devices();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].id(), free.id());
        ASSERT_EQ(c.get_devices_by_type(T::CPU).size(), 1u);
    }
    {
        LockHolder reader(c.device_slot(held.id()), false);
        c.release_all_devices();
        auto pass = c.perform_device_discovery();
        ASSERT_TRUE(pass.ok());
        ASSERT_EQ(pass->updated_devices.size(), 1u);
        EXPECT_EQ(pass->updated_devices[0].id(), free.id());
    }
    // Skipped, so it keeps its allocation.
    EXPECT_EQ(copy_of(c, held.id()).get_allocation_id(), "a1");
    EXPECT_EQ(copy_of(c, held.id()).status(), S::Busy);
}

TEST(DeviceController, ReleaseAllKeepsTheRecordOfASkippedDevice) {
    QELTDeviceController c(nullptr, ScriptedRandom{}.source());
    QELTDevice held = make(T::CPU);
    QELTDevice other = make(T::CPU);
    QELTDevice free = make(T::GPU);
    for (const auto& d : {held, other, free}) ASSERT_TRUE(c.register_device(d));
    ASSERT_TRUE(c.allocate_device(held.id(), "a1").ok());
    ASSERT_TRUE(c.allocate_device(free.id(), "a2").ok());
    {
        LockHolder reader(c.device_slot(held.id()), false);
        c.release_all_devices();
    }
    EXPECT_FALSE(copy_of(c, free.id()).get_allocation_id());
    EXPECT_EQ(c.release_device_by_allocation("a2").error().fmt(), "Allocation not found: a2");

    // The skipped device still holds a1: another device cannot take it, so
    // no device is left allocated under an id that releases something else.
    auto reuse = c.allocate_device(other.id(), "a1");
    ASSERT_FALSE(reuse.ok());
    EXPECT_EQ(reuse.error().field(1), "Allocation ID already in use");
    EXPECT_EQ(copy_of(c, other.id()).status(), S::Available);
    EXPECT_FALSE(copy_of(c, other.id()).get_allocation_id());

    ASSERT_TRUE(c.release_device_by_allocation("a1").ok());
    EXPECT_EQ(copy_of(c, held.id()).status(), S::Available);
    EXPECT_FALSE(copy_of(c, held.id()).get_allocation_id());
    EXPECT_TRUE(c.allocate_device(other.id(), "a1").ok());
}

// ---------------------------------------------------------------- discovery passes

TEST(DeviceController, ReclassificationThresholds) {
    auto m = [](auto set) {
        QELTDeviceHealthMetrics x;
        set(x);
        return x;
    };
    struct Case {
        const char* what;
        T type;
        S before;
        QELTDeviceHealthMetrics metrics;
        S after;
    };
    const Case cases[] = {
        {"cpu idle", T::CPU, S::Unknown, {}, S::Available},
        {"cpu 95 is busy", T::CPU, S::Available, m([](auto& x) { x.cpu_usage_percent = 95; }), S::Busy},
        {"cpu 95.5", T::CPU, S::Available, m([](auto& x) { x.cpu_usage_percent = 95.5; }), S::Degraded},
        {"cpu 80", T::CPU, S::Busy, m([](auto& x) { x.cpu_usage_percent = 80; }), S::Available},
        {"cpu 80.5", T::CPU, S::Available, m([](auto& x) { x.cpu_usage_percent = 80.5; }), S::Busy},
        {"cpu 90.5 C", T::CPU, S::Available, m([](auto& x) { x.temperature_celsius = 90.5; }), S::Degraded},
        {"cpu 85 C", T::CPU, S::Available, m([](auto& x) { x.temperature_celsius = 85; }), S::Busy},
        {"gpu 85", T::GPU, S::Error, m([](auto& x) { x.cpu_usage_percent = 85; }), S::Available},
        {"gpu 85.5", T::GPU, S::Available, m([](auto& x) { x.cpu_usage_percent = 85.5; }), S::Busy},
        {"gpu 95 C", T::GPU, S::Available, m([](auto& x) { x.temperature_celsius = 95; }), S::Busy},
        {"gpu 95.5 C", T::GPU, S::Available, m([](auto& x) { x.temperature_celsius = 95.5; }), S::Degraded},
        {"storage 50 ms", T::Storage, S::Degraded, m([](auto& x) { x.response_time_ms = 50; }), S::Available},
        {"storage 50.5 ms", T::Storage, S::Available, m([](auto& x) { x.response_time_ms = 50.5; }), S::Busy},
        {"storage 100.5 ms", T::Storage, S::Available, m([](auto& x) { x.response_time_ms = 100.5; }), S::Degraded},
        {"network 100 ms", T::Network, S::Maintenance, m([](auto& x) { x.network_latency_ms = 100; }), S::Available},
        {"network 100.5 ms", T::Network, S::Available, m([](auto& x) { x.network_latency_ms = 100.5; }), S::Busy},
        {"network 200.5 ms", T::Network, S::Available, m([](auto& x) { x.network_latency_ms = 200.5; }), S::Degraded},
        {"memory 5 errors", T::Memory, S::Error, m([](auto& x) {
             x.error_count = 5;
             x.cpu_usage_percent = 100;
         }),
         S::Available},
        {"memory 6 errors", T::Memory, S::Available, m([](auto& x) { x.error_count = 6; }), S::Degraded},
        {"allocated memory stays", T::Memory, S::Allocated, m([](auto& x) { x.error_count = 5; }), S::Allocated},
        {"allocated cpu over", T::CPU, S::Allocated, m([](auto& x) { x.cpu_usage_percent = 81; }), S::Busy},
        {"sensor 6 errors", T::Sensor, S::Available, m([](auto& x) { x.error_count = 6; }), S::Degraded},
        {"custom errors 0", T::Custom, S::Offline, {}, S::Available},
    };
    for (const auto& k : cases) {
        QELTDeviceController c(nullptr, ScriptedRandom{}.source());
        QELTDevice d = make(k.type, k.before, k.metrics);
        ASSERT_TRUE(c.register_device(d));
        auto pass = c.perform_device_discovery();
        ASSERT_TRUE(pass.ok()) << k.what;
        ASSERT_EQ(pass->updated_devices.size(), 1u) << k.what;
        EXPECT_EQ(pass->updated_devices[0].status(), k.after) << k.what;
        EXPECT_EQ(copy_of(c, d.id()).status(), k.after) << k.what;
        EXPECT_TRUE(pass->discovered_devices.empty());
        EXPECT_EQ(pass->total_devices, 1u);
    }
}

TEST(DeviceController, PassFreesABusyDeviceButKeepsItsAllocation) {
    QELTDeviceController c(nullptr, ScriptedRandom{}.source());
    QELTDevice d = make(T::CPU);
    ASSERT_TRUE(c.register_device(d));
    ASSERT_TRUE(c.allocate_device(d.id(), "a1").ok());
    ASSERT_TRUE(c.discover_devices().ok());
    const QELTDevice after = copy_of(c, d.id());
    EXPECT_EQ(after.status(), S::Available);
    EXPECT_EQ(after.get_allocation_id(), "a1");
    EXPECT_EQ(c.allocate_device(d.id(), "a2").error().field(1), "Device not available");
    EXPECT_FALSE(c.find_suitable_device(T::CPU, {}));
}

TEST(DeviceController, SimulatedDeviceNamesAndRanges) {
    struct Case {
        std::uint64_t type_draw;
        std::uint64_t n_draw;
        T type;
        const char* name;
    };
    const Case cases[] = {
        {0, 31, T::CPU, "CPU-32-cores"},         {6, 24, T::GPU, "GPU-1-GB"},
        {2, 63, T::Memory, "Memory-64-GB"},      {3, 9, T::Storage, "Storage-10-TB"},
        {4, 99, T::Network, "Network-100-Gbps"}, {9, 100, T::Network, "Network-1-Gbps"},
    };
    for (const auto& k : cases) {
        ScriptedRandom random;
        random.push_u(0.0498);  // under 0.05: one simulated device
        random.push(k.type_draw);
        random.push(k.n_draw);
        random.push(999);
        random.push_u(0.5);
        QELTDeviceController c(nullptr, random.source());
        auto pass = c.discover_devices();
        ASSERT_TRUE(pass.ok());
        ASSERT_EQ(pass->discovered_devices.size(), 1u) << k.name;
        const QELTDevice& d = pass->discovered_devices[0];
        EXPECT_EQ(d.name(), k.name);
        EXPECT_EQ(d.device_type(), k.type);
        EXPECT_EQ(d.status(), S::Unknown);
        EXPECT_EQ(d.capabilities().compute_units, 1099u);
        EXPECT_EQ(d.capabilities().memory_gb, 33.0);
        EXPECT_FALSE(d.capabilities().storage_gb);
        EXPECT_EQ(pass->total_devices, 1u);
        EXPECT_EQ(c.get_devices_by_type(k.type).size(), 1u);
    }
    ScriptedRandom none;
    none.push_u(0.0500001);  // just over the chance: none
    QELTDeviceController c(nullptr, none.source());
    EXPECT_TRUE(c.discover_devices()->discovered_devices.empty());
}

class DeviceControllerClock : public DeviceClockTest {};

TEST_F(DeviceControllerClock, StaleRemovalAfterMoreThan300Seconds) {
    const UtcTime start = now_;
    QELTDevice at_limit("old", T::CPU);  // last seen at `start`
    advance(0, -1);
    QELTDevice past_limit("older", T::GPU);  // one nanosecond earlier
    set_now(start);
    advance(300);

    auto engine = std::make_shared<ScriptedEngine>();
    engine->replies.push_back(std::vector<QELTDevice>{at_limit, past_limit});
    QELTDeviceController c(engine, ScriptedRandom{}.source());
    auto pass = c.perform_device_discovery();
    ASSERT_TRUE(pass.ok());
    EXPECT_EQ(pass->discovered_devices.size(), 2u);
    EXPECT_EQ(pass->removed_devices, std::vector<std::string>{past_limit.id()});
    EXPECT_EQ(pass->total_devices, 1u);
    EXPECT_TRUE(c.device_slot(at_limit.id()));
    EXPECT_FALSE(c.device_slot(past_limit.id()));
    EXPECT_TRUE(c.get_devices_by_type(T::GPU).empty());

    // A device seen in the future is not stale either; a known id leaves no trace.
    advance(1000);
    QELTDevice future("future", T::CPU);
    advance(-1000);
    engine->replies.push_back(std::vector<QELTDevice>{future, at_limit});
    pass = c.perform_device_discovery();
    ASSERT_TRUE(pass.ok());
    EXPECT_EQ(pass->discovered_devices.size(), 1u);
    EXPECT_TRUE(pass->removed_devices.empty());
    EXPECT_EQ(pass->updated_devices.size(), 1u);
    EXPECT_EQ(pass->total_devices, 2u);
}

TEST_F(DeviceControllerClock, StaleDevicesLeaveTheirTypeListsTheOthersKeepTheirOrder) {
    // Every other candidate was last seen long ago; the pass that registers
    // them removes those.
    std::vector<QELTDevice> candidates;
    for (int i = 0; i < 6; ++i) {
        if (i % 2) advance(-1000);
        QELTDevice d("d" + std::to_string(i), i < 4 ? T::CPU : T::GPU);
        d.set_status(S::Available);
        candidates.push_back(d);
        if (i % 2) advance(1000);
    }
    auto engine = std::make_shared<ScriptedEngine>();
    engine->replies.push_back(candidates);
    QELTDeviceController c(engine, ScriptedRandom{}.source());
    auto pass = c.perform_device_discovery();
    ASSERT_TRUE(pass.ok());
    EXPECT_EQ(pass->removed_devices.size(), 3u);
    EXPECT_EQ(pass->total_devices, 3u);
    auto names = [&](T type) {
        std::vector<std::string> out;
        for (const auto& d : c.get_devices_by_type(type)) out.push_back(d.name());
        return out;
    };
    EXPECT_EQ(names(T::CPU), (std::vector<std::string>{"d0", "d2"}));
    EXPECT_EQ(names(T::GPU), (std::vector<std::string>{"d4"}));
    EXPECT_EQ(c.find_suitable_device(T::GPU, {})->name(), "d4");
}

TEST_F(DeviceControllerClock, PassStampsLastSeen) {
    QELTDeviceController c(nullptr, ScriptedRandom{}.source());
    QELTDevice d = make(T::CPU);
    ASSERT_TRUE(c.register_device(d));
    advance(1000);
    auto pass = c.perform_device_discovery();
    ASSERT_TRUE(pass.ok());
    EXPECT_TRUE(pass->removed_devices.empty());
    EXPECT_EQ(copy_of(c, d.id()).last_seen(), now_);
}

TEST(DeviceController, FailingEngineIsRetriedTwiceWithAWarning) {
    CaptureLog log;
    auto engine = std::make_shared<ScriptedEngine>();
    for (int i = 1; i <= 3; ++i) engine->replies.push_back(QELTError::other("probe " + std::to_string(i)));
    QELTDeviceController c(engine, ScriptedRandom{}.source());
    std::vector<std::chrono::milliseconds> pauses;
    auto result = c.discover_devices([&](std::chrono::milliseconds d) { pauses.push_back(d); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().fmt(), QELTError::other("probe 3").fmt());
    EXPECT_EQ(engine->calls, 3);
    EXPECT_EQ(pauses,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(500)}));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].level, facade::Level::Warn);
        EXPECT_EQ(records[i].target, "qelt::device::controller");
        EXPECT_EQ(records[i].message, "Device discovery attempt " + std::to_string(i + 1) +
                                          " failed: " + QELTError::other("probe " + std::to_string(i + 1)).fmt() +
                                          ", retrying in 500ms");
    }

    // A later attempt that succeeds ends the retries.
    QELTDevice found("found", T::Memory);
    engine->replies.push_back(QELTError::other("once"));
    engine->replies.push_back(std::vector<QELTDevice>{found});
    pauses.clear();
    auto second = c.discover_devices([&](std::chrono::milliseconds d) { pauses.push_back(d); });
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(pauses.size(), 1u);
    ASSERT_EQ(second->discovered_devices.size(), 1u);
    EXPECT_EQ(second->discovered_devices[0].id(), found.id());
}

TEST(DeviceController, ProviderDeviceThroughTheEngineIsCountedOnce) {
    class OneDevice : public DeviceProvider {
    public:
        std::string name() const override { return "one"; }
        std::vector<DiscoveryCategory> supported_categories() const override { return {DiscoveryCategory::Network}; }
        bool is_available(const SystemInfo&) const override { return true; }
        Outcome discover(const SystemInfo&) override { return std::vector<QELTDevice>{device}; }
        QELTDevice device{"nic", T::Network};
    };
    auto provider = std::make_shared<OneDevice>();
    DiscoveryConfig cfg;
    cfg.enable_mock_fallback = false;
    auto engine = std::make_shared<QELTDeviceDiscovery>(cfg, SystemInfo{}, ProviderRegistry({provider}));
    QELTDeviceController c(engine, ScriptedRandom{}.source());

    auto pass = c.discover_devices();
    ASSERT_TRUE(pass.ok());
    ASSERT_EQ(pass->discovered_devices.size(), 1u);
    EXPECT_EQ(pass->discovered_devices[0].id(), provider->device.id());
    EXPECT_EQ(engine->stats().total_devices_found, 1u);

    pass = c.discover_devices();  // the same id again: not registered twice
    EXPECT_TRUE(pass->discovered_devices.empty());
    EXPECT_EQ(pass->total_devices, 1u);
    EXPECT_EQ(c.get_devices_by_type(T::Network).size(), 1u);
}

// ---------------------------------------------------------------- generator

// What a controller with the thread's own generator makes: the first simulated
// device of a run of passes and the readings of one health check.
std::string simulated_by_a_fresh_controller() {
    QELTDeviceController c;
    // A pass adds a device with chance 0.05: none in 2,000 passes is out of reach.
    for (int i = 0; i < 2000 && c.device_count() == 0; ++i) EXPECT_TRUE(c.discover_devices().ok());
    (void)c.perform_health_checks();
    std::string out;
    char buf[160];
    for (const auto& d : c.get_all_devices()) {
        const auto& m = d.health_metrics();
        std::snprintf(buf, sizeof buf, "%s %llu %a %a %a %a\n", d.name().c_str(),
                      static_cast<unsigned long long>(d.capabilities().compute_units.value_or(0)),
                      d.capabilities().memory_gb.value_or(0), m.cpu_usage_percent, m.temperature_celsius,
                      m.response_time_ms);
        out += buf;
    }
    return out;
}

TEST(DeviceController, ChildAfterForkSimulatesOtherDevices) {
    (void)simulated_by_a_fresh_controller();  // this thread's generator is in use before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        const std::string text = simulated_by_a_fresh_controller();
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    const std::string parent = simulated_by_a_fresh_controller();
    std::string child;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    ASSERT_EQ(test::child_exit_status(pid), 0);
    ASSERT_FALSE(parent.empty());
    ASSERT_FALSE(child.empty());
    EXPECT_NE(parent, child);
}

// ---------------------------------------------------------------- health checks

// The nine readings of one health check, each a value u in [0, 1).
struct Readings {
    double cpu = 0, memory = 0, temperature = 0, error = 0.5;
    std::uint64_t throughput = 0;
    double latency = 0, iops = 0, battery = 0.5, response = 0;

    void push(const ScriptedRandom& r) const {
        for (double u : {cpu, memory, temperature, error}) r.push_u(u);
        r.push(throughput);
        for (double u : {latency, iops, battery, response}) r.push_u(u);
    }
};

TEST(DeviceController, HealthCheckStatusFollowsTheScore) {
    struct Case {
        const char* what;
        S before;
        Readings readings;
        int score;
        S after;
    };
    // Charges (Available base 100): cpu 20u, memory 15u, battery (20 - 100u) x 2
    // under 20 %, response 150u - 50 over 50 ms.
    const Case cases[] = {
        {"idle", S::Available, {}, 100, S::Available},
        {"70 stays", S::Available, {.cpu = 0.25, .response = 0.5}, 70, S::Available},
        {"69 degrades", S::Available, {.cpu = 0.25, .memory = 0.0625, .response = 0.5}, 69, S::Degraded},
        {"50 degrades", S::Available, {.cpu = 0.5, .battery = 0.125, .response = 0.5}, 50, S::Degraded},
        {"49 maintenance",
         S::Available,
         {.cpu = 0.5, .memory = 0.0625, .battery = 0.125, .response = 0.5},
         49,
         S::Maintenance},
        {"20 maintenance", S::Available, {.cpu = 0.875, .response = 0.75}, 20, S::Maintenance},
        {"19 error", S::Available, {.cpu = 0.875, .memory = 0.0625, .response = 0.75}, 19, S::Error},
        {"busy 75 stays", S::Busy, {.cpu = 0.25}, 75, S::Busy},
        {"unknown is an error", S::Unknown, {}, 0, S::Error},
        {"degraded never recovers", S::Degraded, {}, 40, S::Maintenance},
        {"a rare error", S::Available, {.error = 0.0}, 95, S::Available},
    };
    for (const auto& k : cases) {
        ScriptedRandom random;
        k.readings.push(random);
        QELTDeviceController c(nullptr, random.source());
        QELTDevice d = make(T::CPU, k.before);
        ASSERT_TRUE(c.register_device(d));
        auto scores = c.perform_health_checks();
        ASSERT_EQ(scores.size(), 1u) << k.what;
        EXPECT_EQ(scores[0].first, d.id());
        EXPECT_EQ(scores[0].second, k.score) << k.what;
        EXPECT_EQ(copy_of(c, d.id()).status(), k.after) << k.what;
    }
}

TEST(DeviceController, HealthCheckReadingsStayInTheirRanges) {
    std::mt19937_64 gen(42);
    QELTDeviceController c(nullptr, [&] { return gen(); });
    std::vector<std::string> ids;
    for (T type : {T::CPU, T::GPU, T::Memory, T::Storage, T::Network, T::Sensor}) {
        QELTDevice d = make(type);
        ids.push_back(d.id());
        ASSERT_TRUE(c.register_device(d));
    }
    c.device_slot(ids[0])->device.update_health_metrics([] {
        QELTDeviceHealthMetrics m;
        m.uptime_seconds = 1000;
        m.error_count = 3;
        return m;
    }());
    for (int round = 1; round <= 200; ++round) {
        auto scores = c.perform_health_checks();
        ASSERT_EQ(scores.size(), ids.size());
        for (const auto& [id, score] : scores) EXPECT_LE(score, 100);
        for (const auto& [id, m] : c.get_all_device_health()) {
            EXPECT_GE(m.cpu_usage_percent, 0.0);
            EXPECT_LT(m.cpu_usage_percent, 100.0);
            EXPECT_LT(m.memory_usage_percent, 100.0);
            EXPECT_GE(m.temperature_celsius, 30.0);
            EXPECT_LT(m.temperature_celsius, 80.0);
            EXPECT_LT(m.throughput, 1000u);
            EXPECT_LT(m.network_latency_ms, 200.0);
            EXPECT_LT(m.disk_iops, 500u);
            EXPECT_LT(m.battery_level_percent, 100.0);
            EXPECT_LT(m.response_time_ms, 150.0);
            EXPECT_EQ(m.uptime_seconds, (id == ids[0] ? 1000u : 0u) + 30u * round);
        }
    }
    EXPECT_GE(c.get_device_health(ids[0])->error_count, 3u);
}

TEST(DeviceController, HealthQueries) {
    QELTDeviceController c;
    EXPECT_TRUE(c.perform_health_checks().empty());
    EXPECT_TRUE(c.get_all_device_health().empty());
    EXPECT_EQ(c.get_device_health("ghost").error().fmt(), "Device not found: ghost");
    QELTDeviceHealthMetrics m;
    m.throughput = 77;
    QELTDevice d = make(T::Storage, S::Available, m);
    ASSERT_TRUE(c.register_device(d));
    EXPECT_EQ(c.get_device_health(d.id())->throughput, 77u);
    EXPECT_EQ(c.get_all_device_health().at(d.id()).throughput, 77u);
    EXPECT_TRUE(c.discover_system_devices(QELTDeviceControlConfig{}).ok());
    EXPECT_EQ(c.device_count(), 1u);
}

}  // namespace
}  // namespace qelt
