#include "hooks/hook_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "../log/log_test_util.hpp"
#include "config/config_manager.hpp"
#include "context/service_context.hpp"
#include "fs/file_system.hpp"
#include "support/latch.hpp"

namespace qelt {
namespace {

using testing_util::TempDir;

QELTServiceContext make_context(const std::filesystem::path& root) {
    auto logger = QELTLogger::create(QELTLogConfig{}, QELTFileSystem(root));
    EXPECT_TRUE(logger.ok());
    return QELTServiceContext::new_with(QELTFileSystem(root), std::move(logger).value(), QELTConfigManager(),
                                        QELTHookBus{});
}

// Records which handler ran with which event; shared by the handlers of a test.
struct Trace {
    std::mutex m;
    std::vector<std::string> calls;
    void add(std::string s) {
        std::lock_guard lk(m);
        calls.push_back(std::move(s));
    }
};

QELTHookHandler recorder(const std::shared_ptr<Trace>& trace, std::string name, QELTStatus result = {}) {
    return [trace, name, result](const QELTServiceContext&, const QELTHookEvent& ev) {
        trace->add(name + ":" + std::string(hook_kind_name(ev.kind)) + ":" + ev.module.value_or("-") + ":" +
                   std::string(module_phase_name(ev.phase)));
        return result;
    };
}

class HookBusTest : public ::testing::Test {
protected:
    TempDir tmp;
    QELTServiceContext ctx = make_context(tmp.path());
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
};

TEST(HookNames, FixedTables) {
    EXPECT_EQ(hook_kind_name(QELTHookKind::Startup), "Startup");
    EXPECT_EQ(hook_kind_name(QELTHookKind::BeforeModulesInit), "BeforeModulesInit");
    EXPECT_EQ(hook_kind_name(QELTHookKind::ConfigReload), "ConfigReload");
    EXPECT_EQ(static_cast<int>(QELTHookKind::ConfigReload), 8);
    EXPECT_EQ(module_phase_name(QELTModulePhase::Init), "init");
    EXPECT_EQ(module_phase_name(QELTModulePhase::AsyncAfterShutdown), "async_after_shutdown");
    EXPECT_EQ(static_cast<int>(QELTModulePhase::AsyncAfterShutdown), 13);
    EXPECT_EQ(module_phase_name(std::optional<QELTModulePhase>{}), "-");
    for (std::size_t i = 0; i < kHookKindCount; ++i) EXPECT_EQ(static_cast<std::size_t>(kAllHookKinds[i]), i);
}

TEST_F(HookBusTest, EmptyKindSucceedsAndCallsNothing) {
    QELTHookBus bus;
    bus.register_handler(QELTHookKind::Startup, "a", recorder(trace, "a"));
    EXPECT_TRUE(bus.emit_with(QELTHookKind::Shutdown, ctx, std::nullopt, std::nullopt).ok());
    EXPECT_TRUE(bus.emit_with(QELTHookKind::ConfigReload, ctx, "m", QELTModulePhase::Init).ok());
    EXPECT_TRUE(trace->calls.empty());
}

TEST_F(HookBusTest, RegistrationOrderAndDuplicateIdentifiers) {
    QELTHookBus bus;
    bus.register_handler(QELTHookKind::Startup, "same", recorder(trace, "first"));
    bus.register_handler(QELTHookKind::Startup, "other", recorder(trace, "second"));
    bus.register_handler(QELTHookKind::Startup, "same", recorder(trace, "third"));
    EXPECT_EQ(bus.handler_count(QELTHookKind::Startup), 3u);
    ASSERT_TRUE(bus.emit_with(QELTHookKind::Startup, ctx, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(trace->calls, (std::vector<std::string>{"first:Startup:-:-", "second:Startup:-:-", "third:Startup:-:-"}));
}

TEST_F(HookBusTest, FirstErrorStopsTheEmissionUnchanged) {
    QELTHookBus bus;
    const auto boom = QELTError::module_start_failed("alpha", "boom");
    bus.register_handler(QELTHookKind::BeforeModulesStart, "a", recorder(trace, "A"));
    bus.register_handler(QELTHookKind::BeforeModulesStart, "b", recorder(trace, "B", boom));
    bus.register_handler(QELTHookKind::BeforeModulesStart, "c", recorder(trace, "C"));
    auto st = bus.emit_with(QELTHookKind::BeforeModulesStart, ctx, "alpha", QELTModulePhase::Start);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), QELTErrorKind::ModuleStartFailed);
    EXPECT_EQ(st.error().fmt(), boom.fmt());
    EXPECT_EQ(trace->calls,
              (std::vector<std::string>{"A:BeforeModulesStart:alpha:start", "B:BeforeModulesStart:alpha:start"}));
}

TEST_F(HookBusTest, EventCarriesKindModuleAndPhase) {
    QELTHookBus bus;
    std::vector<QELTHookEvent> seen;
    for (auto kind : kAllHookKinds)
        bus.register_handler(kind, "all", [&seen](const QELTServiceContext&, const QELTHookEvent& ev) {
            seen.push_back(ev);
            return QELTStatus{};
        });
    ASSERT_TRUE(bus.emit_with(QELTHookKind::BeforeModulesShutdown, ctx, "alpha", QELTModulePhase::Start).ok());
    ASSERT_TRUE(bus.emit_with(QELTHookKind::AfterModulesInit, ctx, std::nullopt, std::nullopt).ok());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, QELTHookKind::BeforeModulesShutdown);
    EXPECT_EQ(seen[0].module, "alpha");
    EXPECT_EQ(seen[0].phase, QELTModulePhase::Start);
    EXPECT_EQ(seen[1].kind, QELTHookKind::AfterModulesInit);
    EXPECT_FALSE(seen[1].module.has_value());
    EXPECT_FALSE(seen[1].phase.has_value());
}

// A handler registering on the bus it runs on: no deadlock, and the new
// handler is called from the next emission on.
TEST_F(HookBusTest, RegisteringFromInsideAHandler) {
    auto bus = ctx.hooks_shared();
    std::weak_ptr<QELTHookBus> weak = bus;
    auto t = trace;
    bus->register_handler(QELTHookKind::Startup, "adder", [weak, t](const QELTServiceContext&, const QELTHookEvent&) {
        t->add("adder");
        if (auto b = weak.lock()) b->register_handler(QELTHookKind::Startup, "added", recorder(t, "added"));
        return QELTStatus{};
    });
    ASSERT_TRUE(ctx.hooks().emit_with(QELTHookKind::Startup, ctx, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(trace->calls, (std::vector<std::string>{"adder"}));
    ASSERT_TRUE(ctx.hooks().emit_with(QELTHookKind::Startup, ctx, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(trace->calls, (std::vector<std::string>{"adder", "adder", "added:Startup:-:-"}));
}

// Registration works while the context (and so the bus) is shared, also
// while other threads emit.
TEST_F(HookBusTest, RegisteringWhileSharedAndEmitting) {
    const QELTServiceContext copy = ctx;
    EXPECT_EQ(&copy.hooks(), &ctx.hooks());
    ctx.hooks().register_handler(QELTHookKind::Startup, "first", recorder(trace, "first"));

    std::atomic<bool> stop{false};
    test::Latch emitting(4);  // every emitter has emitted once
    std::vector<std::thread> emitters;
    for (int i = 0; i < 4; ++i)
        emitters.emplace_back([&] {
            for (bool first = true; !stop; first = false) {
                EXPECT_TRUE(copy.hooks().emit_with(QELTHookKind::Shutdown, copy, std::nullopt, std::nullopt).ok());
                if (first) emitting.count_down();
            }
        });
    EXPECT_TRUE(emitting.wait());
    std::atomic<int> counted{0};
    test::Latch called;  // an emission has reached a handler registered while they ran
    for (int i = 0; i < 200; ++i)
        copy.hooks().register_handler(QELTHookKind::Shutdown, "n" + std::to_string(i),
                                      [&counted, &called](const QELTServiceContext&, const QELTHookEvent&) {
                                          if (counted++ == 0) called.count_down();
                                          return QELTStatus{};
                                      });
    EXPECT_TRUE(called.wait());
    stop = true;
    for (auto& th : emitters) th.join();
    EXPECT_EQ(ctx.hooks().handler_count(QELTHookKind::Shutdown), 200u);

    counted = 0;
    ASSERT_TRUE(ctx.hooks().emit_with(QELTHookKind::Shutdown, ctx, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(counted.load(), 200);
}

// Many registrations keep their order; an emission calls exactly the
// handlers registered before it started, even when handlers it calls
// register so many more that the list has to grow.
TEST_F(HookBusTest, EmissionSeesItsSnapshotWhileTheListGrows) {
    auto bus = ctx.hooks_shared();
    std::weak_ptr<QELTHookBus> weak = bus;
    std::vector<int> order;
    constexpr int kFirst = 37;
    for (int i = 0; i < kFirst; ++i)
        bus->register_handler(
            QELTHookKind::AfterModulesStart, "h", [&order, weak, i](const QELTServiceContext&, const QELTHookEvent&) {
                order.push_back(i);
                if (i == 3)
                    if (auto b = weak.lock())
                        for (int k = 0; k < 1000; ++k)
                            b->register_handler(QELTHookKind::AfterModulesStart, "late",
                                                [&order](const QELTServiceContext&, const QELTHookEvent&) {
                                                    order.push_back(-1);
                                                    return QELTStatus{};
                                                });
                return QELTStatus{};
            });
    ASSERT_TRUE(bus->emit_with(QELTHookKind::AfterModulesStart, ctx, std::nullopt, std::nullopt).ok());
    ASSERT_EQ(order.size(), std::size_t{kFirst});
    for (int i = 0; i < kFirst; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(bus->handler_count(QELTHookKind::AfterModulesStart), std::size_t{kFirst + 1000});
    order.clear();
    ASSERT_TRUE(bus->emit_with(QELTHookKind::AfterModulesStart, ctx, std::nullopt, std::nullopt).ok());
    // The 1000 from the first emission run now; the 1000 registered during
    // this one wait for the next.
    EXPECT_EQ(order.size(), std::size_t{kFirst + 1000});
    EXPECT_EQ(bus->handler_count(QELTHookKind::AfterModulesStart), std::size_t{kFirst + 2000});
}

TEST_F(HookBusTest, MovedBusKeepsRegistrations) {
    QELTHookBus a;
    a.register_handler(QELTHookKind::Startup, "x", recorder(trace, "x"));
    QELTHookBus b(std::move(a));
    ASSERT_TRUE(b.emit_with(QELTHookKind::Startup, ctx, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(trace->calls.size(), 1u);
}

}  // namespace
}  // namespace qelt
