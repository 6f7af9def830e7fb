#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace qelt {
namespace {

TEST(QELTConfig, U64Reader) {
    const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
        {" 42 ", 42},
        {"+7", 7},
        {"0", 0},
        {"007", 7},
        {"-1", std::nullopt},
        {"0x10", std::nullopt},
        {"4 2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"3.0", std::nullopt},
        {"++1", std::nullopt},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"\xC2\xA0" "5\xE3\x80\x80", 5},  // U+00A0 before, U+3000 after
        {"\t\n\r 9 \n", 9},
    };
    for (const auto& [text, want] : rows) {
        QELTConfig c;
        c.set("k", text);
        EXPECT_EQ(c.get_u64("k"), want) << "'" << text << "'";
        EXPECT_EQ(c.get_usize("k"), want) << "'" << text << "'";
        EXPECT_EQ(*c.get("k"), text) << "reading never changes the stored text";
    }
}

TEST(QELTConfig, FloatReaders) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* text;
        std::optional<double> f64;
        std::optional<float> f32;
    };
    const Row rows[] = {
        {" 0.25 ", 0.25, 0.25f},
        {".5", 0.5, 0.5f},
        {"5.", 5.0, 5.0f},
        {"1e3", 1000.0, 1000.0f},
        {"1E+3", 1000.0, 1000.0f},
        {"-2.5e-1", -0.25, -0.25f},
        {"+1", 1.0, 1.0f},
        {"inf", inf, std::numeric_limits<float>::infinity()},
        {"-Infinity", -inf, -std::numeric_limits<float>::infinity()},
        {"1e39", 1e39, std::numeric_limits<float>::infinity()},
        {"1e400", inf, std::numeric_limits<float>::infinity()},
        {"-1e400", -inf, -std::numeric_limits<float>::infinity()},
        {"1e-50", 1e-50, 0.0f},
        {"1e-400", 0.0, 0.0f},
        {"\xE3\x80\x80" "3\xC2\xA0", 3.0, 3.0f},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"1e", std::nullopt, std::nullopt},
        {"e5", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1,5", std::nullopt, std::nullopt},
        {"infinit", std::nullopt, std::nullopt},
        {"nan(1)", std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        QELTConfig c;
        c.set("k", r.text);
        EXPECT_EQ(c.get_f64("k"), r.f64) << r.text;
        EXPECT_EQ(c.get_f32("k"), r.f32) << r.text;
    }
    for (const char* nan : {"nan", "NaN", " -NAN "}) {
        QELTConfig c;
        c.set("k", nan);
        ASSERT_TRUE(c.get_f64("k").has_value()) << nan;
        EXPECT_TRUE(std::isnan(*c.get_f64("k")));
        EXPECT_TRUE(std::isnan(*c.get_f32("k")));
    }
    // A subnormal float keeps its value instead of collapsing to zero.
    QELTConfig c;
    c.set("k", "1e-40");
    ASSERT_TRUE(c.get_f32("k").has_value());
    EXPECT_GT(*c.get_f32("k"), 0.0f);
}

TEST(QELTConfig, BoolReader) {
    const std::pair<const char*, std::optional<bool>> rows[] = {
        {"TRUE", true},  {" On ", true},     {"Yes", true},           {"1", true},
        {"OFF", false},  {"no", false},      {"0", false},            {"False", false},
        {"y", std::nullopt}, {"2", std::nullopt}, {"enabled", std::nullopt}, {"", std::nullopt},
        {"\xC2\xA0yes\xE3\x80\x80", true},
    };
    for (const auto& [text, want] : rows) {
        QELTConfig c;
        c.set("k", text);
        EXPECT_EQ(c.get_bool("k"), want) << "'" << text << "'";
    }
}

TEST(QELTConfig, AbsentKeysGiveNone) {
    QELTConfig c;
    EXPECT_EQ(c.len(), 0u);
    EXPECT_TRUE(c.keys().empty());
    EXPECT_TRUE(c.values().empty());
    EXPECT_FALSE(c.get("x"));
    EXPECT_FALSE(c.get_u64("x"));
    EXPECT_FALSE(c.get_f32("x"));
    EXPECT_FALSE(c.get_bool("x"));
    EXPECT_FALSE(c.contains("x"));
}

TEST(QELTConfig, SetReplacesAndEmptyKeyWorks) {
    QELTConfig c;
    c.set("a", "1");
    c.set("", "empty key");
    c.set("e", "");
    c.set("a", "2");
    EXPECT_EQ(c.len(), 3u);
    EXPECT_EQ(c.get("a"), "2");
    EXPECT_EQ(c.get(""), "empty key");
    EXPECT_TRUE(c.contains("e"));
    EXPECT_EQ(c.get("e"), "");
}

TEST(QELTConfig, KeysAndValuesInMatchingOrder) {
    QELTConfig c;
    for (int i = 0; i < 200; ++i) c.set("key" + std::to_string(i), "value" + std::to_string(i));
    auto keys = c.keys();
    auto values = c.values();
    ASSERT_EQ(keys.size(), 200u);
    ASSERT_EQ(values.size(), 200u);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ("value" + keys[i].substr(3), values[i]);
}

TEST(QELTConfig, CopiesAreIndependent) {
    QELTConfig a;
    a.set("k", "1");
    QELTConfig b = a;
    b.set("k", "2");
    b.set("n", "3");
    EXPECT_EQ(a.get("k"), "1");
    EXPECT_EQ(a.len(), 1u);
    EXPECT_EQ(b.get("k"), "2");
}

}  // namespace
}  // namespace qelt
