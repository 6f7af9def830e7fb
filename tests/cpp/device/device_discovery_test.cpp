#include "device/discovery/device_discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_log.hpp"
#include "support/decimal_locale.hpp"

namespace qelt {
namespace {

using test::CaptureLog;
using Cat = DiscoveryCategory;

// A provider with a fixed answer that records what it was asked.
class FakeProvider : public DeviceProvider {
public:
    FakeProvider(std::string name, std::vector<Cat> categories, std::vector<std::string>* calls = nullptr)
        : name_(std::move(name)), categories_(std::move(categories)), calls_(calls) {}

    std::string name() const override { return name_; }
    std::vector<Cat> supported_categories() const override { return categories_; }
    bool is_available(const SystemInfo&) const override {
        note("available?");
        return available;
    }
    Outcome discover(const SystemInfo&) override {
        note("discover");
        if (failure) return *failure;
        if (reply) return *reply;
        return std::vector<QELTDevice>{QELTDevice(name_ + "-device", QELTDeviceType::Custom)};
    }

    bool available = true;
    std::optional<std::string> failure;
    std::optional<std::vector<QELTDevice>> reply;

private:
    void note(const char* what) const {
        if (calls_) calls_->push_back(name_ + ":" + what);
    }

    std::string name_;
    std::vector<Cat> categories_;
    std::vector<std::string>* calls_;
};

class FakePlugin : public QELTHardwareDiscoveryPlugin {
public:
    explicit FakePlugin(Outcome outcome) : outcome_(std::move(outcome)) {}
    Outcome discover(const SystemInfo&) override { return outcome_; }

private:
    Outcome outcome_;
};

SystemInfo host(std::uint64_t cores = 16, std::uint64_t memory = 8ull << 30) {
    SystemInfo info;
    info.cpu_cores = cores;
    info.total_memory_bytes = memory;
    return info;
}

DiscoveryConfig no_fallback() {
    DiscoveryConfig cfg;
    cfg.enable_mock_fallback = false;
    return cfg;
}

std::vector<std::string> names(const std::vector<QELTDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name());
    return out;
}

TEST(DeviceDiscovery, CategoriesRunInTheirFixedOrderAndOffSwitchesAreSkipped) {
    // Registered in the reverse of the pass order: list order does not decide.
    const std::pair<const char*, Cat> rows[] = {{"usb", Cat::USB},         {"gpu", Cat::GPU},
                                                {"network", Cat::Network}, {"storage", Cat::Storage},
                                                {"memory", Cat::Memory},   {"cpu", Cat::CPU}};
    std::vector<std::shared_ptr<DeviceProvider>> providers;
    for (const auto& [name, cat] : rows) providers.push_back(std::make_shared<FakeProvider>(name, std::vector{cat}));

    QELTDeviceDiscovery all(no_fallback(), host(), ProviderRegistry(providers));
    auto found = all.discover_all();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(names(*found), (std::vector<std::string>{"cpu-device", "memory-device", "storage-device",
                                                       "network-device", "gpu-device", "usb-device"}));
    EXPECT_EQ(all.stats().last_pass_categories, 6u);

    DiscoveryConfig cfg = no_fallback();
    cfg.enable_storage_discovery = false;
    cfg.enable_usb_discovery = false;
    QELTDeviceDiscovery some(cfg, host(), ProviderRegistry(providers));
    found = some.discover_all();
    EXPECT_EQ(names(*found), (std::vector<std::string>{"cpu-device", "memory-device", "network-device", "gpu-device"}));
    EXPECT_EQ(some.stats().last_pass_categories, 4u);
}

TEST(DeviceDiscovery, ProvidersAreAskedOnlyForTheirCategoriesAndWhenAvailable) {
    std::vector<std::string> calls;
    auto other = std::make_shared<FakeProvider>("other", std::vector{Cat::GPU}, &calls);
    auto away = std::make_shared<FakeProvider>("away", std::vector{Cat::CPU}, &calls);
    away->available = false;
    auto here = std::make_shared<FakeProvider>("here", std::vector{Cat::CPU}, &calls);
    QELTDeviceDiscovery engine(no_fallback(), host(), ProviderRegistry({other, away, here}));

    auto found = engine.discover_category(Cat::CPU);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(names(*found), std::vector<std::string>{"here-device"});
    EXPECT_EQ(calls, (std::vector<std::string>{"away:available?", "here:available?", "here:discover"}));
}

TEST(DeviceDiscovery, SimulatedDevicesWhenNothingIsFound) {
    CaptureLog log;
    QELTDeviceDiscovery engine(DiscoveryConfig{}, host(16, 8ull << 30));
    auto found = engine.discover_all();
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 3u);

    const auto& cpu = (*found)[0];
    EXPECT_EQ(cpu.name(), "Mock CPU (16 cores)");
    EXPECT_EQ(cpu.device_type(), QELTDeviceType::CPU);
    EXPECT_EQ(cpu.status(), QELTDeviceStatus::Unknown);
    EXPECT_EQ(cpu.capabilities().compute_units, 16u);
    EXPECT_EQ(cpu.capabilities().memory_gb, 8.0);
    EXPECT_FALSE(cpu.capabilities().storage_gb);
    EXPECT_FALSE(cpu.capabilities().bandwidth_gbps);

    const auto& memory = (*found)[1];
    EXPECT_EQ(memory.name(), "Mock Memory (8.00 GB)");
    EXPECT_EQ(memory.device_type(), QELTDeviceType::Memory);
    EXPECT_EQ(memory.capabilities().compute_units, 0u);  // present, zero
    EXPECT_EQ(memory.capabilities().memory_gb, 8.0);

    const auto& loopback = (*found)[2];
    EXPECT_EQ(loopback.name(), "Mock Loopback Interface");
    EXPECT_EQ(loopback.device_type(), QELTDeviceType::Network);
    EXPECT_EQ(loopback.capabilities().bandwidth_gbps, 1.0);
    EXPECT_FALSE(loopback.capabilities().compute_units);
    EXPECT_FALSE(loopback.capabilities().memory_gb);
    EXPECT_TRUE(loopback.capabilities().custom_capabilities.empty());

    EXPECT_EQ(engine.stats().last_pass_categories, 6u);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, facade::Level::Info);
    EXPECT_EQ(log.records()[0].target, "qelt::device::discovery");
    EXPECT_EQ(log.records()[0].message, "No devices discovered, using mock fallback");

    // Fresh ids every pass: the cache gains three more.
    (void)engine.discover_all();
    EXPECT_EQ(engine.cached_devices().size(), 6u);
}

TEST(DeviceDiscovery, NumbersInNamesIgnoreTheProcessLocale) {
    struct Case {
        std::uint64_t bytes;
        const char* name;
    };
    const Case cases[] = {
        {8ull << 30, "Mock Memory (8.00 GB)"},
        {(25ull << 30) / 2, "Mock Memory (12.50 GB)"},
        {1000ull << 30, "Mock Memory (1000.00 GB)"},
        {(1ull << 30) / 3, "Mock Memory (0.33 GB)"},
    };
    for (const auto point : test::kDecimalPoints) {
        test::DecimalLocale in_force(point);
        ASSERT_TRUE(in_force.ok()) << "could not build a locale with localedef";
        for (const auto& k : cases) {
            CaptureLog log;
            QELTDeviceDiscovery engine(DiscoveryConfig{}, host(4, k.bytes));
            auto found = engine.discover_all();
            ASSERT_TRUE(found.ok());
            ASSERT_EQ(found->size(), 3u);
            EXPECT_EQ((*found)[1].name(), k.name) << test::DecimalLocale::point();
        }
    }
}

TEST(DeviceDiscovery, FallbackWithoutItsCategoriesAddsNothing) {
    CaptureLog log;
    DiscoveryConfig cfg;
    cfg.enable_cpu_discovery = cfg.enable_memory_discovery = cfg.enable_network_discovery = false;
    QELTDeviceDiscovery engine(cfg, host());
    auto found = engine.discover_all();
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"No devices discovered, using mock fallback"});

    CaptureLog quiet;
    QELTDeviceDiscovery off(no_fallback(), host());
    EXPECT_TRUE(off.discover_all()->empty());
    EXPECT_TRUE(quiet.records().empty());
}

TEST(DeviceDiscovery, FailingProviderIsWarnedAboutAndSkipped) {
    CaptureLog log;
    auto flaky = std::make_shared<FakeProvider>("flaky", std::vector{Cat::Storage});
    flaky->failure = "disk gone";
    auto steady = std::make_shared<FakeProvider>("steady", std::vector{Cat::Storage});
    QELTDeviceDiscovery engine(DiscoveryConfig{}, host(), ProviderRegistry({flaky, steady}));

    auto found = engine.discover_all();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(names(*found), std::vector<std::string>{"steady-device"});  // and no simulated ones
    EXPECT_EQ(engine.stats().last_pass_categories, 6u);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, facade::Level::Warn);
    EXPECT_EQ(log.records()[0].target, "qelt::device::discovery::providers");
    EXPECT_EQ(log.records()[0].message, "Provider flaky failed: disk gone");
}

TEST(DeviceDiscovery, PluginsComeAfterCategoriesAndFailuresEndReady) {
    CaptureLog log;
    PluginWrapper broken(std::make_shared<FakePlugin>(PluginError{PluginError::Kind::UnsupportedPlatform, "ignored"}));
    PluginWrapper good(
        std::make_shared<FakePlugin>(std::vector<QELTDevice>{QELTDevice("sensor", QELTDeviceType::Sensor)}));
    PluginRegistry plugins({{"broken", broken}, {"good", good}, {"idle", good}}, {"broken", "good", "missing"});
    auto provider = std::make_shared<FakeProvider>("cpu", std::vector{Cat::CPU});
    QELTDeviceDiscovery engine(DiscoveryConfig{}, host(), ProviderRegistry({provider}), plugins);

    auto found = engine.discover_all();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(names(*found), (std::vector<std::string>{"cpu-device", "sensor"}));
    EXPECT_EQ(engine.stats().last_pass_plugin_sources, 1u);
    EXPECT_EQ(broken.state().kind, PluginState::Kind::Ready);
    EXPECT_EQ(good.state().kind, PluginState::Kind::Ready);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, facade::Level::Warn);
    EXPECT_EQ(log.records()[0].target, "qelt::device::discovery::plugins");
    EXPECT_EQ(log.records()[0].message, "Plugin broken discovery failed: Unsupported platform for plugin");

    PluginWrapper empty(std::make_shared<FakePlugin>(std::vector<QELTDevice>{}));
    QELTDeviceDiscovery quiet(DiscoveryConfig{}, host(), ProviderRegistry({provider}),
                              PluginRegistry({{"empty", empty}}, {"empty"}));
    (void)quiet.discover_all();
    EXPECT_EQ(quiet.stats().last_pass_plugin_sources, 0u);
}

TEST(DeviceDiscovery, PluginErrorTexts) {
    using K = PluginError::Kind;
    const std::pair<K, const char*> rows[] = {
        {K::LoadFailed, "Plugin load failed: x"},
        {K::InitializationFailed, "Plugin initialization failed: x"},
        {K::DiscoveryFailed, "Plugin discovery failed: x"},
        {K::NotFound, "Plugin not found: x"},
        {K::AlreadyRegistered, "Plugin already registered: x"},
        {K::UnsupportedPlatform, "Unsupported platform for plugin"},
        {K::PermissionDenied, "Permission denied: x"},
        {K::LibraryLoadFailed, "Library load failed: x"},
        {K::SymbolResolutionFailed, "Symbol resolution failed: x"},
        {K::LibraryUnloadFailed, "Library unload failed: x"},
        {K::VersionMismatch, "Plugin version mismatch: x"},
        {K::Unknown, "Unknown error: x"},
    };
    for (const auto& [kind, text] : rows) EXPECT_EQ((PluginError{kind, "x"}.display()), text);
}

TEST(DeviceDiscovery, LibraryHandleClosesWithTheLastWrapper) {
    bool closed = false;
    {
        PluginWrapper wrapper(std::make_shared<FakePlugin>(std::vector<QELTDevice>{}),
                              std::shared_ptr<void>(nullptr, [&](void*) { closed = true; }));
        PluginRegistry registry({{"p", wrapper}}, {"p"});
        EXPECT_FALSE(closed);
    }
    EXPECT_TRUE(closed);
}

TEST(DeviceDiscovery, RunningAverageOfPassDurations) {
    QELTDeviceDiscovery engine(no_fallback(), host());
    engine.update_stats(std::chrono::milliseconds(10), 0, 0, 0);
    EXPECT_EQ(engine.stats().average_discovery_ms, 10.0);
    engine.update_stats(std::chrono::microseconds(20'999), 0, 0, 0);  // whole milliseconds: 20
    const auto s = engine.stats();
    EXPECT_EQ(s.average_discovery_ms, 15.0);
    EXPECT_EQ(s.last_discovery_ms, 20u);
    EXPECT_EQ(s.total_discoveries, 2u);
    EXPECT_EQ(s.successful_discoveries, 2u);
}

TEST(DeviceDiscovery, PassIsTimedWithTheEngineClock) {
    auto now = std::chrono::steady_clock::time_point{};
    // Every reading moves the clock 7 ms. A pass reads it once at its start,
    // twice per category, once at its end: 13 steps of 7 ms.
    auto clock = [&] {
        auto t = now;
        now += std::chrono::milliseconds(7);
        return t;
    };
    QELTDeviceDiscovery engine(no_fallback(), host(), {}, {}, {}, clock);
    (void)engine.discover_all();
    EXPECT_EQ(engine.stats().last_discovery_ms, 13u * 7u);
    EXPECT_EQ(engine.stats().average_discovery_ms, 91.0);
}

TEST(DeviceDiscovery, CacheKeepsTheLaterCopyOfAnId) {
    auto provider = std::make_shared<FakeProvider>("p", std::vector{Cat::CPU});
    QELTDevice first("first", QELTDeviceType::CPU);
    provider->reply = std::vector<QELTDevice>{first};
    QELTDeviceDiscovery engine(no_fallback(), host(), ProviderRegistry({provider}));
    (void)engine.discover_all();
    QELTDevice later = first;
    later.set_status(QELTDeviceStatus::Busy);
    provider->reply = std::vector<QELTDevice>{later};
    (void)engine.discover_all();

    const auto cache = engine.cached_devices();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.at(first.id()).status(), QELTDeviceStatus::Busy);
}

TEST(DeviceDiscovery, EveryDeviceIsCountedOnce) {
    auto provider = std::make_shared<FakeProvider>("p", std::vector{Cat::CPU});
    PluginWrapper plugin(
        std::make_shared<FakePlugin>(std::vector<QELTDevice>{QELTDevice("s", QELTDeviceType::Sensor)}));
    QELTDeviceDiscovery engine(no_fallback(), host(), ProviderRegistry({provider}),
                               PluginRegistry({{"p", plugin}}, {"p"}));
    (void)engine.discover_all();
    EXPECT_EQ(engine.stats().total_devices_found, 2u);

    QELTDeviceDiscovery mock(DiscoveryConfig{}, host());
    (void)mock.discover_all();
    EXPECT_EQ(mock.stats().total_devices_found, 3u);
}

}  // namespace
}  // namespace qelt
