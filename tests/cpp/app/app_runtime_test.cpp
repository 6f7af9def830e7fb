#include "app/app_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/python_module.hpp"
#include "app_harness.hpp"
#include "fake_modules.hpp"

namespace qelt {
namespace {

using testing::AppHarness;
using testing::FakeAsyncModule;
using testing::FakeScript;
using testing::FakeSyncModule;
using Names = std::vector<std::string>;

const Names kStages = {
    "Startup",
    "BeforeModulesInit",
    "AfterModulesInit",
    "BeforeModulesStart",
    "AfterModulesStart",
    "AfterModulesStart",
    "BeforeModulesShutdown",
    "AfterModulesShutdown",
    "BeforeModulesShutdown",
    "AfterModulesShutdown",
    "Shutdown",
};

ModuleSlot sync_module(const std::string& name, std::shared_ptr<FakeScript> script, bool critical = false) {
    return ModuleSlot::sync(
        std::make_unique<FakeSyncModule>(name, 0, std::vector<std::string>{}, critical, script));
}

ModuleSlot async_module(const std::string& name, std::shared_ptr<FakeScript> script, bool critical = false) {
    return ModuleSlot::async(
        std::make_unique<FakeAsyncModule>(name, 0, std::vector<std::string>{}, critical, script));
}

std::vector<ModuleSlot> slots(std::vector<ModuleSlot> list) { return list; }

bool names_module(const std::vector<std::string>& seen, const std::string& name) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const std::string& e) { return e.find("(" + name + ",") != std::string::npos; });
}

TEST(AppRuntime, EmptyModuleListEmitsTheElevenStages) {
    AppHarness app;
    auto seen = app.record();
    app.make_runtime({});
    EXPECT_TRUE(app.run().ok());
    EXPECT_EQ(*seen, kStages);
}

TEST(AppRuntime, SyncThenAsyncModuleFullSequence) {
    AppHarness app;
    auto seen = app.record();
    auto script = std::make_shared<FakeScript>();
    app.make_runtime(slots([&] {
        std::vector<ModuleSlot> v;
        v.push_back(sync_module("A", script));
        v.push_back(async_module("B", script));
        return v;
    }()));
    ASSERT_TRUE(app.run().ok());

    const Names expected = {
        "Startup",
        "BeforeModulesInit",
        "BeforeModulesInit(A,init)",
        "BeforeModulesInit(B,init)",
        "AfterModulesInit",
        "BeforeModulesStart",
        "BeforeModulesStart(A,before_start)",
        "BeforeModulesStart(A,start)",
        "BeforeModulesStart(A,after_start)",
        "BeforeModulesStart(B,before_start)",
        "BeforeModulesStart(B,start)",
        "BeforeModulesStart(B,after_start)",
        "AfterModulesStart",
        "BeforeModulesStart(B,async_init)",
        "BeforeModulesStart(B,async_before_start)",
        "BeforeModulesStart(B,async_start)",
        "BeforeModulesStart(B,async_after_start)",
        "AfterModulesStart",
        "BeforeModulesShutdown",
        "BeforeModulesShutdown(A,before_shutdown)",
        "BeforeModulesShutdown(A,shutdown)",
        "BeforeModulesShutdown(A,after_shutdown)",
        "AfterModulesShutdown",
        "BeforeModulesShutdown",
        "BeforeModulesShutdown(B,async_before_shutdown)",
        "BeforeModulesShutdown(B,async_shutdown)",
        "BeforeModulesShutdown(B,async_after_shutdown)",
        "AfterModulesShutdown",
        "Shutdown",
    };
    EXPECT_EQ(*seen, expected);
    const Names calls = {
        "A:init",           "A:before_start",         "A:start",
        "A:after_start",    "B:async_init",           "B:async_before_start",
        "B:async_start",    "B:async_after_start",    "A:before_shutdown",
        "A:shutdown",       "A:after_shutdown",       "B:async_before_shutdown",
        "B:async_shutdown", "B:async_after_shutdown",
    };
    EXPECT_EQ(script->calls, calls);
}

TEST(AppRuntime, ShutdownGoesInReverseOrder) {
    AppHarness app;
    auto seen = app.record();
    auto script = std::make_shared<FakeScript>();
    std::vector<ModuleSlot> v;
    for (const char* name : {"A", "B", "C"}) v.push_back(sync_module(name, script));
    app.make_runtime(std::move(v));
    ASSERT_TRUE(app.run().ok());

    Names shutdown_order;
    for (const auto& e : *seen)
        if (e.find(",shutdown)") != std::string::npos) shutdown_order.push_back(e);
    EXPECT_EQ(shutdown_order, (Names{"BeforeModulesShutdown(C,shutdown)", "BeforeModulesShutdown(B,shutdown)",
                                     "BeforeModulesShutdown(A,shutdown)"}));
}

// A module that is not critical fails `start`: logged once, no start
// emissions, marked failed, not shut down, and left out of a second run.
TEST(AppRuntime, NonCriticalStartFailureIsLoggedAndSkipped) {
    struct Case {
        bool async;
        const char* phase_text;
        Names own_events;  // the failing module's events in the first run
    };
    const Case cases[] = {
        {false, "start", {"BeforeModulesInit(X,init)"}},
        {true,
         "async_start",
         {"BeforeModulesInit(X,init)", "BeforeModulesStart(X,before_start)", "BeforeModulesStart(X,start)",
          "BeforeModulesStart(X,after_start)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase_text);
        AppHarness app;
        auto seen = app.record();
        auto script = std::make_shared<FakeScript>();
        auto failing = std::make_shared<FakeScript>();
        failing->failures.emplace("start", QELTError::module_start_failed("X", "port busy"));
        std::vector<ModuleSlot> v;
        v.push_back(sync_module("A", script));
        v.push_back(c.async ? async_module("X", failing) : sync_module("X", failing));
        v.push_back(sync_module("C", script));
        auto& runtime = app.make_runtime(std::move(v));

        ASSERT_TRUE(app.run().ok());
        Names own;
        for (const auto& e : *seen)
            if (e.find("(X,") != std::string::npos) own.push_back(e);
        EXPECT_EQ(own, c.own_events);
        {
            auto list = runtime.modules()->read_safe("test");
            ASSERT_TRUE(list.ok());
            EXPECT_TRUE((**list)[1].failed);
            EXPECT_FALSE((**list)[0].failed);
        }
        const auto failing_calls = failing->calls;
        EXPECT_EQ(failing_calls.back(), c.async ? "X:async_start" : "X:start");

        seen->clear();
        ASSERT_TRUE(app.run().ok());
        EXPECT_FALSE(names_module(*seen, "X"));
        EXPECT_TRUE(names_module(*seen, "A"));
        EXPECT_TRUE(names_module(*seen, "C"));
        EXPECT_EQ(failing->calls, failing_calls);

        auto errors = testing::messages(app.finish_and_read_log(), "ERROR", "QELT.Runtime");
        EXPECT_EQ(errors, (Names{std::string("module=X phase=") + c.phase_text +
                                 " error=Module start failed for X: port busy"}));
    }
}

// The runtime copy shares the module list: the failed mark stays on the
// object the run was started from.
TEST(AppRuntime, NonCriticalInitFailureSkipsStartAndShutdown) {
    AppHarness app;
    auto seen = app.record();
    auto failing = std::make_shared<FakeScript>();
    failing->failures.emplace("init", QELTError::module_init_failed("X", "no config"));
    std::vector<ModuleSlot> v;
    v.push_back(sync_module("X", failing));
    v.push_back(sync_module("B", std::make_shared<FakeScript>()));
    app.make_runtime(std::move(v));

    ASSERT_TRUE(app.run().ok());
    EXPECT_EQ(failing->calls, (Names{"X:init"}));
    Names own;
    for (const auto& e : *seen)
        if (e.find("(X,") != std::string::npos) own.push_back(e);
    EXPECT_EQ(own, (Names{"BeforeModulesInit(X,init)"}));
    EXPECT_TRUE(names_module(*seen, "B"));
    auto errors = testing::messages(app.finish_and_read_log(), "ERROR", "QELT.Runtime");
    EXPECT_EQ(errors, (Names{"module=X phase=init error=Module initialization failed for X: no config"}));
}

TEST(AppRuntime, CriticalBeforeStartFailureEndsTheRun) {
    AppHarness app;
    auto seen = app.record();
    auto script = std::make_shared<FakeScript>();
    auto failing = std::make_shared<FakeScript>();
    failing->failures.emplace("before_start", QELTError::other("disk gone"));
    std::vector<ModuleSlot> v;
    v.push_back(sync_module("A", script));
    v.push_back(sync_module("X", failing, /*critical=*/true));
    v.push_back(sync_module("C", script));
    v.push_back(async_module("D", script));
    app.make_runtime(std::move(v));

    auto status = app.run();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(status.error().fmt(), "disk gone");

    EXPECT_EQ(failing->calls, (Names{"X:init", "X:before_start"}));
    // C was initialised but never started; nothing was shut down.
    EXPECT_EQ(script->calls, (Names{"A:init", "C:init", "A:before_start", "A:start", "A:after_start"}));
    EXPECT_EQ(seen->back(), "BeforeModulesStart(A,after_start)");
    EXPECT_EQ(std::count_if(seen->begin(), seen->end(),
                            [](const std::string& e) { return e.find("Shutdown") != std::string::npos; }),
              0);
    auto errors = testing::messages(app.finish_and_read_log(), "ERROR", "QELT.Runtime");
    EXPECT_EQ(errors, (Names{"module=X phase=before_start error=disk gone"}));
}

// A handler failing on every stage emission of BeforeModulesShutdown: the
// first failure (after the application) is dropped, the second ends the run
// between the synchronous and the asynchronous shutdown passes.
TEST(AppRuntime, HookErrorsAtBeforeModulesShutdown) {
    AppHarness app;
    auto seen = app.record();
    app.context().hooks().register_handler(QELTHookKind::BeforeModulesShutdown, "test.fail",
                                           [](const QELTServiceContext&, const QELTHookEvent& e) {
                                               if (e.module) return QELTStatus{};
                                               return QELTStatus(QELTError::hook("refused"));
                                           });
    auto script = std::make_shared<FakeScript>();
    std::vector<ModuleSlot> v;
    v.push_back(sync_module("A", script));
    v.push_back(async_module("B", script));
    app.make_runtime(std::move(v));

    auto status = app.run();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().fmt(), "Hook error: refused");
    EXPECT_NE(std::find(script->calls.begin(), script->calls.end(), "A:after_shutdown"), script->calls.end());
    EXPECT_EQ(std::find(script->calls.begin(), script->calls.end(), "B:async_before_shutdown"),
              script->calls.end());
    const Names tail(seen->end() - 6, seen->end());
    EXPECT_EQ(tail, (Names{"BeforeModulesShutdown", "BeforeModulesShutdown(A,before_shutdown)",
                           "BeforeModulesShutdown(A,shutdown)", "BeforeModulesShutdown(A,after_shutdown)",
                           "AfterModulesShutdown", "BeforeModulesShutdown"}));
    EXPECT_TRUE(testing::messages(app.finish_and_read_log(), "ERROR", "QELT.Runtime").empty());
}

TEST(AppRuntime, FailingModuleEmissionEndsTheRunUnlogged) {
    AppHarness app;
    auto seen = app.record();
    app.context().hooks().register_handler(QELTHookKind::BeforeModulesStart, "test.fail",
                                           [](const QELTServiceContext&, const QELTHookEvent& e) {
                                               if (e.module && e.phase == QELTModulePhase::Start)
                                                   return QELTStatus(QELTError::hook("no start"));
                                               return QELTStatus{};
                                           });
    auto script = std::make_shared<FakeScript>();
    std::vector<ModuleSlot> v;
    v.push_back(sync_module("A", script));
    v.push_back(sync_module("B", script));
    app.make_runtime(std::move(v));

    auto status = app.run();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().fmt(), "Hook error: no start");
    EXPECT_EQ(seen->back(), "BeforeModulesStart(A,start)");
    EXPECT_EQ(std::find(script->calls.begin(), script->calls.end(), "B:before_start"), script->calls.end());
    EXPECT_TRUE(testing::messages(app.finish_and_read_log(), "ERROR", "QELT.Runtime").empty());
}

// The application function runs once, after every start, and its failure is
// returned after the whole shutdown.
TEST(AppRuntime, ApplicationResultIsReturnedAfterShutdown) {
    AppHarness app;
    auto seen = app.record();
    auto script = std::make_shared<FakeScript>();
    std::vector<ModuleSlot> v;
    v.push_back(async_module("B", script));
    auto& runtime = app.make_runtime(std::move(v));

    int calls = 0;
    std::size_t seen_at_call = 0;
    auto application = [&](const QELTServiceContext&) -> QELTAsyncOp {
        ++calls;
        seen_at_call = seen->size();
        return QELTAsyncOp::ready(QELTError::invalid_state("app failed"));
    };
    auto status = QELTAppRuntime::run(runtime, application).wait();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().fmt(), "Invalid state: app failed");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ((*seen)[seen_at_call - 1], "AfterModulesStart");
    EXPECT_EQ(seen->back(), "Shutdown");
    EXPECT_EQ(script->calls.back(), "B:async_after_shutdown");
}

// Python-described modules complete every phase without error.
TEST(AppRuntime, PythonRecordModulesCompleteEveryPhase) {
    AppHarness app;
    auto seen = app.record();
    std::vector<ModuleSlot> v;
    v.push_back(ModuleSlot::sync(std::make_unique<QELTPythonServiceModule>(QELTPythonModuleRecord("s"))));
    v.push_back(
        ModuleSlot::async(std::make_unique<QELTPythonAsyncServiceModule>(QELTPythonModuleRecord("a"))));
    v.push_back(ModuleSlot::async(std::make_unique<QELTPythonModuleAdapter>(QELTPythonModuleRecord("q"))));
    app.make_runtime(std::move(v));
    ASSERT_TRUE(app.run().ok());
    // stages, init emissions, sync start, async start, sync shutdown, async shutdown
    EXPECT_EQ(seen->size(), 11u + 3u + 9u + 8u + 3u + 6u);
    EXPECT_EQ(seen->back(), "Shutdown");
}

}  // namespace
}  // namespace qelt
