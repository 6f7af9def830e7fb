#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../observability/poison.hpp"
#include "app/lifecycle_observer.hpp"
#include "app/log_analytics.hpp"
#include "app_harness.hpp"
#include "fake_modules.hpp"

namespace qelt {
namespace {

using testing::AppHarness;
using testing::FakeScript;
using testing::FakeSyncModule;
using Names = std::vector<std::string>;
using K = QELTHookKind;
using P = QELTModulePhase;

QELTLogAnalyticsModule::Clock fixed_clock(std::int64_t seconds) {
    return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

std::size_t handlers_on(const QELTServiceContext& ctx) {
    std::size_t total = 0;
    for (K kind : kAllHookKinds) total += ctx.hooks().handler_count(kind);
    return total;
}

// The application the builder makes from one user module A: A, then the two
// built-in modules.
std::vector<ModuleSlot> app_with_builtins(std::int64_t clock_seconds) {
    std::vector<ModuleSlot> v;
    v.push_back(ModuleSlot::sync(std::make_unique<FakeSyncModule>("A")));
    v.push_back(ModuleSlot::sync(std::make_unique<QELTLogAnalyticsModule>(fixed_clock(clock_seconds))));
    v.push_back(ModuleSlot::sync(std::make_unique<QELTLifecycleObserver>()));
    return v;
}

TEST(LifecycleObserver, LineTexts) {
    struct Row {
        QELTHookEvent event;
        const char* line;
    };
    const Row rows[] = {
        {{K::Startup, std::nullopt, std::nullopt}, "kind=Startup module=- phase=-"},
        {{K::BeforeModulesStart, "A", P::BeforeStart}, "kind=BeforeModulesStart module=A phase=before_start"},
        {{K::BeforeModulesInit, "A", P::Init}, "kind=BeforeModulesInit module=A phase=init"},
        {{K::BeforeModulesShutdown, "db", P::AsyncAfterShutdown},
         "kind=BeforeModulesShutdown module=db phase=async_after_shutdown"},
        {{K::ConfigReload, "m", std::nullopt}, "kind=ConfigReload module=m phase=-"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(QELTLifecycleObserver::line_for(hook_kind_name(r.event.kind), r.event), r.line);
}

// One handler per kind, registered once per bus however often `init` runs.
TEST(LifecycleObserver, RegistersOncePerBusAndLogsEveryEmission) {
    AppHarness app;
    QELTLifecycleObserver observer;
    ASSERT_TRUE(observer.init(app.context()).ok());
    ASSERT_TRUE(observer.init(app.context()).ok());
    for (K kind : kAllHookKinds) EXPECT_EQ(app.context().hooks().handler_count(kind), 1u);

    auto& ctx = app.context();
    ASSERT_TRUE(ctx.hooks().emit_with(K::Startup, ctx, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(ctx.hooks().emit_with(K::BeforeModulesStart, ctx, "A", P::BeforeStart).ok());
    ASSERT_TRUE(ctx.hooks().emit_with(K::ConfigReload, ctx, std::nullopt, std::nullopt).ok());
    auto lines = testing::messages(app.finish_and_read_log(), "INFO", "QELT.Lifecycle");
    EXPECT_EQ(lines,
              (Names{"kind=Startup module=- phase=-", "kind=BeforeModulesStart module=A phase=before_start",
                     "kind=ConfigReload module=- phase=-"}));
}

TEST(LogAnalytics, CountsPerEvent) {
    AppHarness app;
    QELTLogAnalyticsModule analytics;
    auto& ctx = app.context();
    ASSERT_TRUE(analytics.init(ctx).ok());
    EXPECT_TRUE(analytics.enabled());
    for (K kind : kAllHookKinds) EXPECT_EQ(ctx.hooks().handler_count(kind), 1u);

    ASSERT_TRUE(ctx.hooks().emit_with(K::BeforeModulesInit, ctx, "A", P::Init).ok());
    {
        auto state = analytics.state()->read_safe("test");
        EXPECT_EQ((*state)->total_events, 1u);
        EXPECT_EQ((*state)->per_kind, (std::map<std::string, std::uint64_t>{{"BeforeModulesInit", 1}}));
        EXPECT_EQ((*state)->per_phase, (std::map<std::string, std::uint64_t>{{"init", 1}}));
        EXPECT_EQ((*state)->per_module, (std::map<std::string, std::uint64_t>{{"A", 1}}));
    }
    ASSERT_TRUE(ctx.hooks().emit_with(K::Startup, ctx, std::nullopt, std::nullopt).ok());
    {
        auto state = analytics.state()->read_safe("test");
        EXPECT_EQ((*state)->total_events, 2u);
        EXPECT_EQ((*state)->per_kind,
                  (std::map<std::string, std::uint64_t>{{"BeforeModulesInit", 1}, {"Startup", 1}}));
        EXPECT_EQ((*state)->per_phase.size(), 1u);
        EXPECT_EQ((*state)->per_module.size(), 1u);
    }
}

TEST(LogAnalytics, TotalSaturates) {
    AnalyticsState state;
    state.total_events = std::numeric_limits<std::uint64_t>::max();
    state.per_kind["Startup"] = std::numeric_limits<std::uint64_t>::max();
    state.count({K::Startup, std::nullopt, std::nullopt});
    EXPECT_EQ(state.total_events, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(state.per_kind["Startup"], std::numeric_limits<std::uint64_t>::max());
}

TEST(LogAnalytics, EnabledFlagFromConfiguration) {
    struct Row {
        const char* config;  // JSON, empty for no configuration
        bool enabled;
    };
    const Row rows[] = {
        {"", true},
        {R"({"analytics": {"enabled": "false"}})", false},
        {R"({"analytics": {"enabled": "no"}})", false},
        {R"({"analytics": {"enabled": "0"}})", false},
        {R"({"analytics": {"enabled": " OFF "}})", false},
        {R"({"analytics": {"enabled": "No"}})", false},
        {R"({"analytics": {"enabled": false}})", false},
        {R"({"analytics": {"enabled": "true"}})", true},
        {R"({"analytics": {"enabled": "disabled"}})", true},
        {R"({"analytics": {"enabled": ""}})", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.config);
        AppHarness app(r.config);
        QELTLogAnalyticsModule analytics;
        ASSERT_TRUE(analytics.init(app.context()).ok());
        EXPECT_EQ(analytics.enabled(), r.enabled);
        EXPECT_EQ(handlers_on(app.context()), r.enabled ? kAllHookKinds.size() : 0u);
        ASSERT_TRUE(analytics.after_shutdown(app.context()).ok());
        EXPECT_EQ(std::filesystem::exists(app.summary_path()), r.enabled);
    }
}

TEST(LogAnalytics, EmptySummaryHasEveryMember) {
    auto text = QELTLogAnalyticsModule::render_summary(AnalyticsState{}, 7);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n  \"per_kind\": {},\n  \"per_module\": {},\n  \"per_phase\": {},\n  \"timestamp\": 7,\n"
              "  \"total_events\": 0\n}");
}

TEST(LogAnalytics, InvalidUtf8ModuleNameFailsToRender) {
    AnalyticsState state;
    state.count({K::BeforeModulesInit, std::string("bad\xff"), P::Init});
    auto text = QELTLogAnalyticsModule::render_summary(state, 0);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(text.error().fmt().rfind("json serialize failed: ", 0), 0u);
}

// Events after the analytics module's own shutdown are counted but not in the
// file of the same run.
TEST(LogAnalytics, SummaryOfOneRunIsByteExact) {
    AppHarness app;
    app.make_runtime(app_with_builtins(1700000000));
    ASSERT_TRUE(app.run().ok());
    const std::string expected = R"({
  "per_kind": {
    "AfterModulesInit": 1,
    "AfterModulesStart": 2,
    "BeforeModulesInit": 1,
    "BeforeModulesShutdown": 4,
    "BeforeModulesStart": 10
  },
  "per_module": {
    "A": 3,
    "QELT.LifecycleObserver": 7,
    "QELT.LogAnalytics": 3
  },
  "per_phase": {
    "after_shutdown": 1,
    "after_start": 3,
    "before_shutdown": 1,
    "before_start": 3,
    "init": 1,
    "shutdown": 1,
    "start": 3
  },
  "timestamp": 1700000000,
  "total_events": 18
})";
    EXPECT_EQ(testing::read_file(app.summary_path()), expected);

    const auto summary_line = "summary_path=" + app.summary_path().string();
    auto lines = app.finish_and_read_log();
    EXPECT_EQ(testing::messages(lines, "INFO", "QELT.LogAnalytics"), (Names{summary_line}));
    auto lifecycle = testing::messages(lines, "INFO", "QELT.Lifecycle");
    // Every emission after the observer's init: 27 of the run's 32.
    ASSERT_EQ(lifecycle.size(), 27u);
    EXPECT_EQ(lifecycle.front(), "kind=AfterModulesInit module=- phase=-");
    EXPECT_EQ(lifecycle.back(), "kind=Shutdown module=- phase=-");
}

// A second run of the same application keeps counting into the same state,
// each event once.
TEST(LogAnalytics, SecondRunCountsEachEventOnce) {
    AppHarness app;
    app.make_runtime(app_with_builtins(1));
    ASSERT_TRUE(app.run().ok());
    EXPECT_EQ(handlers_on(app.context()), 2 * kAllHookKinds.size());
    auto first = nlohmann::json::parse(testing::read_file(app.summary_path()));
    ASSERT_TRUE(app.run().ok());
    EXPECT_EQ(handlers_on(app.context()), 2 * kAllHookKinds.size());
    auto second = nlohmann::json::parse(testing::read_file(app.summary_path()));

    EXPECT_EQ(first["total_events"], 18);
    // The 10 events after the first summary was written, and 22 of the second
    // run (its Startup and the two init emissions the first run did not see
    // included).
    EXPECT_EQ(second["total_events"], 18 + 10 + 22);
    EXPECT_EQ(second["per_kind"]["Startup"], 1);
    EXPECT_EQ(second["per_kind"]["Shutdown"], 1);
    EXPECT_EQ(second["per_module"]["A"], 3 + 3 + 1 + 3);

    auto lines = app.finish_and_read_log();
    EXPECT_EQ(testing::messages(lines, "INFO", "QELT.LogAnalytics").size(), 2u);
    // 27 emissions of the first run, all 32 of the second.
    EXPECT_EQ(testing::messages(lines, "INFO", "QELT.Lifecycle").size(), 27u + 32u);
}

TEST(LogAnalytics, FolderAtSummaryPathIsLoggedAndTheRunSucceeds) {
    AppHarness app;
    std::filesystem::create_directories(app.summary_path());
    auto& runtime = app.make_runtime(app_with_builtins(1));
    ASSERT_TRUE(app.run().ok());
    EXPECT_TRUE(std::filesystem::is_directory(app.summary_path()));
    {
        auto list = runtime.modules()->read_safe("test");
        EXPECT_TRUE((**list)[1].failed);
    }
    auto lines = app.finish_and_read_log();
    auto errors = testing::messages(lines, "ERROR", "QELT.Runtime");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(
                  "module=QELT.LogAnalytics phase=after_shutdown error=atomic_write_text rename failed: ", 0),
              0u)
        << errors[0];
    EXPECT_TRUE(testing::messages(lines, "INFO", "QELT.LogAnalytics").empty());
}

TEST(LogAnalytics, PoisonedStateFailsCountingAndSummary) {
    AppHarness app;
    QELTLogAnalyticsModule analytics;
    auto& ctx = app.context();
    ASSERT_TRUE(analytics.init(ctx).ok());
    qelt::test::poison(*analytics.state());

    auto emitted = ctx.hooks().emit_with(K::Startup, ctx, std::nullopt, std::nullopt);
    ASSERT_FALSE(emitted.ok());
    EXPECT_EQ(emitted.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(emitted.error().fmt(), "analytics state poisoned");

    auto written = analytics.after_shutdown(ctx);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().fmt(), "analytics state poisoned");
    EXPECT_FALSE(std::filesystem::exists(app.summary_path()));
}

}  // namespace
}  // namespace qelt
