#include "app/module_sorter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_modules.hpp"

namespace qelt {
namespace {

using testing::FakeAsyncModule;
using testing::FakeSyncModule;

struct In {
    std::string name;
    std::int32_t priority;
    std::vector<std::string> deps;
    bool async = false;
};

struct SortCase {
    const char* label;
    std::vector<In> input;
    std::vector<std::string> order;  // expected names, when the sort succeeds
    const char* error;               // expected display text, when it fails
};

std::vector<ModuleSlot> make_slots(const std::vector<In>& input) {
    std::vector<ModuleSlot> slots;
    for (const auto& m : input) {
        if (m.async)
            slots.push_back(ModuleSlot::async(std::make_unique<FakeAsyncModule>(m.name, m.priority, m.deps)));
        else
            slots.push_back(ModuleSlot::sync(std::make_unique<FakeSyncModule>(m.name, m.priority, m.deps)));
    }
    return slots;
}

TEST(SortModules, Table) {
    const SortCase cases[] = {
        {"empty", {}, {}, nullptr},
        {"single", {{"A", 0, {}}}, {"A"}, nullptr},
        {"worked example",
         {{"A", 0, {}}, {"B", 0, {"A"}}, {"C", 5, {}}, {"D", 0, {"C"}}, {"E", 20, {}}},
         {"E", "C", "A", "D", "B"},
         nullptr},
        {"equal priorities keep input order",
         {{"X", 0, {}}, {"Y", 0, {}, true}, {"Z", 0, {}}, {"W", 0, {}}},
         {"X", "Y", "Z", "W"},
         nullptr},
        {"negative priority after zero, before a later pass",
         {{"L", 0, {"H"}}, {"N", -1, {}}, {"H", 0, {}}, {"M", 100, {"N"}}},
         {"H", "N", "M", "L"},
         nullptr},
        {"signed comparison at the extremes",
         {{"lo", INT32_MIN, {}}, {"hi", INT32_MAX, {}}, {"mid", 0, {}}},
         {"hi", "mid", "lo"},
         nullptr},
        {"repeated dependency counts once", {{"B", 0, {"A", "A"}}, {"A", 0, {}}}, {"A", "B"}, nullptr},
        {"same name twice: dependents wait for both",
         {{"A", 0, {}}, {"X", 10, {"A"}}, {"Y", 0, {}}, {"A", -5, {"Y"}}},
         {"A", "Y", "A", "X"},
         nullptr},
        {"self dependency lists every remaining module",
         {{"S", 0, {"S"}}, {"T", 0, {"S"}}, {"F", 0, {}}},
         {},
         "Circular dependency detected: S -> T"},
        {"R, P <-> Q",
         {{"R", 0, {}}, {"P", 0, {"Q"}}, {"Q", 0, {"P"}}},
         {},
         "Circular dependency detected: Q -> P"},
        {"missing reported before a cycle",
         {{"P", 0, {"Q"}}, {"Q", 0, {"P"}}, {"M", 0, {"nowhere"}}},
         {},
         "Module M depends on missing module: nowhere"},
        {"first missing in input order",
         {{"A", 0, {"B", "x"}}, {"B", 0, {"y"}}},
         {},
         "Module A depends on missing module: x"},
        {"name differing in case is missing",
         {{"api", 0, {}}, {"web", 0, {"API"}}},
         {},
         "Module web depends on missing module: API"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = sort_modules(make_slots(c.input));
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().fmt(), c.error);
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error().fmt();
        std::vector<std::string> names;
        for (const auto& slot : *result) names.emplace_back(slot.name());
        EXPECT_EQ(names, c.order);
    }
}

TEST(SortModules, ErrorsCarryTheirFields) {
    auto missing = sort_modules(make_slots({{"web", 0, {"API"}}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), QELTErrorKind::MissingDependency);
    EXPECT_EQ(missing.error().field(0), "web");
    EXPECT_EQ(missing.error().field(1), "API");

    auto cycle = sort_modules(make_slots({{"R", 0, {}}, {"P", 0, {"Q"}}, {"Q", 0, {"P"}}}));
    ASSERT_FALSE(cycle.ok());
    EXPECT_EQ(cycle.error().kind(), QELTErrorKind::CircularDependency);
    EXPECT_EQ(cycle.error().modules(), (std::vector<std::string>{"Q", "P"}));
}

TEST(SortModules, SlotsMoveWithTheirKindAndFailedMark) {
    auto slots = make_slots({{"B", 0, {"A"}, true}, {"A", 0, {}}});
    slots[0].failed = true;
    auto result = sort_modules(std::move(slots));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].name(), "A");
    EXPECT_EQ((*result)[0].kind(), ModuleKind::Sync);
    EXPECT_FALSE((*result)[0].failed);
    EXPECT_EQ((*result)[1].name(), "B");
    EXPECT_EQ((*result)[1].kind(), ModuleKind::Async);
    EXPECT_NE((*result)[1].as_async(), nullptr);
    EXPECT_TRUE((*result)[1].failed);
}

}  // namespace
}  // namespace qelt
