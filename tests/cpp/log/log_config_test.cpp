#include "log/log_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "config/config.hpp"

namespace qelt {
namespace {

TEST(QELTLogLevel, NamesAndOrder) {
    EXPECT_EQ(log_level_name(QELTLogLevel::Debug), "DEBUG");
    EXPECT_EQ(log_level_name(QELTLogLevel::Info), "INFO");
    EXPECT_EQ(log_level_name(QELTLogLevel::Warn), "WARN");
    EXPECT_EQ(log_level_name(QELTLogLevel::Error), "ERROR");
    EXPECT_EQ(log_level_lower_name(QELTLogLevel::Warn), "warn");
    EXPECT_LT(QELTLogLevel::Debug, QELTLogLevel::Info);
    EXPECT_LT(QELTLogLevel::Warn, QELTLogLevel::Error);
}

TEST(QELTLogConfig, SetLevelParsesNamesWithoutTrimming) {
    struct Row {
        const char* text;
        std::optional<QELTLogLevel> level;
    };
    const Row rows[] = {
        {"debug", QELTLogLevel::Debug}, {"INFO", QELTLogLevel::Info},
        {"Warn", QELTLogLevel::Warn},   {"WARNING", QELTLogLevel::Warn},
        {"eRRoR", QELTLogLevel::Error}, {" info", std::nullopt},
        {"info ", std::nullopt},        {"", std::nullopt},
        {"verbose", std::nullopt},      {"warnings", std::nullopt},
    };
    for (const auto& row : rows) {
        QELTLogConfig cfg;
        cfg.level = QELTLogLevel::Debug;
        auto st = cfg.set_level(row.text);
        if (row.level) {
            EXPECT_TRUE(st.ok()) << row.text;
            EXPECT_EQ(cfg.level, *row.level) << row.text;
        } else {
            ASSERT_FALSE(st.ok()) << row.text;
            EXPECT_EQ(st.error().text(), std::string("Invalid log level: ") + row.text);
            EXPECT_EQ(cfg.level, QELTLogLevel::Debug) << "unchanged after " << row.text;
        }
    }
}

TEST(QELTLogConfig, SamplingDefaultRange) {
    struct Row {
        float value;
        bool accepted;
    };
    const Row rows[] = {
        {0.0f, true},
        {1.0f, true},
        {0.25f, true},
        {-0.5f, false},
        {1.5f, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
        {std::numeric_limits<float>::infinity(), false},
    };
    for (const auto& row : rows) {
        QELTLogConfig cfg;
        cfg.sampling_default = 0.5f;
        auto st = cfg.set_sampling_default(row.value);
        EXPECT_EQ(st.ok(), row.accepted) << row.value;
        if (row.accepted) {
            EXPECT_EQ(cfg.sampling_default, row.value);
        } else {
            EXPECT_EQ(st.error().text(), "Sampling default must be between 0.0 and 1.0");
            EXPECT_EQ(cfg.sampling_default, 0.5f);
        }
    }
}

TEST(QELTLogConfig, DefaultsAndEmptyConfig) {
    const auto d = QELTLogConfig::from_config(QELTConfig{});
    EXPECT_EQ(d.file_name, "qel.log");
    EXPECT_EQ(d.rotate_when, "size");
    EXPECT_EQ(d.max_bytes, 10485760u);
    EXPECT_EQ(d.sampling_default, 1.0f);
    EXPECT_TRUE(d.console_enabled);
    EXPECT_TRUE(d.file_enabled);
    EXPECT_FALSE(d.json_format);
    EXPECT_EQ(d.level, QELTLogLevel::Info);
}

// One key at a time over the defaults; `check` looks at the field it affects.
TEST(QELTLogConfig, FromConfigTable) {
    using Check = bool (*)(const QELTLogConfig&);
    struct Row {
        const char* key;
        const char* value;
        Check check;
    };
    const Row rows[] = {
        {"log.level", "warning", [](const QELTLogConfig& c) { return c.level == QELTLogLevel::Warn; }},
        {"log.level", "Warn", [](const QELTLogConfig& c) { return c.level == QELTLogLevel::Warn; }},
        {"log.level", "debug", [](const QELTLogConfig& c) { return c.level == QELTLogLevel::Debug; }},
        {"log.level", "ERROR", [](const QELTLogConfig& c) { return c.level == QELTLogLevel::Error; }},
        {"log.level", "verbose", [](const QELTLogConfig& c) { return c.level == QELTLogLevel::Info; }},
        {"log.level", " ERROR", [](const QELTLogConfig& c) { return c.level == QELTLogLevel::Info; }},
        {"log.level", "", [](const QELTLogConfig& c) { return c.level == QELTLogLevel::Info; }},
        {"log.sampling_default", "2.5", [](const QELTLogConfig& c) { return c.sampling_default == 1.0f; }},
        {"log.sampling_default", "-1", [](const QELTLogConfig& c) { return c.sampling_default == 0.0f; }},
        {"log.sampling_default", " 0.25 ", [](const QELTLogConfig& c) { return c.sampling_default == 0.25f; }},
        {"log.sampling_default", "abc", [](const QELTLogConfig& c) { return c.sampling_default == 1.0f; }},
        {"log.sampling_default", "nan", [](const QELTLogConfig& c) { return std::isnan(c.sampling_default); }},
        {"log.file_name", "app.log", [](const QELTLogConfig& c) { return c.file_name == "app.log"; }},
        {"log.file_name", " a b ", [](const QELTLogConfig& c) { return c.file_name == " a b "; }},
        {"log.file_name", "", [](const QELTLogConfig& c) { return c.file_name == "qel.log"; }},
        {"log.file_format", "JSON", [](const QELTLogConfig& c) { return c.json_format; }},
        {"log.file_format", "json", [](const QELTLogConfig& c) { return c.json_format; }},
        {"log.file_format", "json ", [](const QELTLogConfig& c) { return !c.json_format; }},
        {"log.file_format", "text", [](const QELTLogConfig& c) { return !c.json_format; }},
        {"log.rotate_when", "daily", [](const QELTLogConfig& c) { return c.rotate_when == "daily"; }},
        {"log.rotate_when", "", [](const QELTLogConfig& c) { return c.rotate_when == "size"; }},
        {"log.max_bytes", "0", [](const QELTLogConfig& c) { return c.max_bytes == 10485760u; }},
        {"log.max_bytes", " 2048 ", [](const QELTLogConfig& c) { return c.max_bytes == 2048u; }},
        {"log.max_bytes", "-5", [](const QELTLogConfig& c) { return c.max_bytes == 10485760u; }},
        {"log.console_enabled", "off", [](const QELTLogConfig& c) { return !c.console_enabled; }},
        {"log.console_enabled", "disabled", [](const QELTLogConfig& c) { return c.console_enabled; }},
        {"log.file_enabled", " NO ", [](const QELTLogConfig& c) { return !c.file_enabled; }},
        {"log.file_enabled", "2", [](const QELTLogConfig& c) { return c.file_enabled; }},
        {"log.json_format", "true", [](const QELTLogConfig& c) { return !c.json_format; }},
    };
    for (const auto& row : rows) {
        QELTConfig config;
        config.set(row.key, row.value);
        EXPECT_TRUE(row.check(QELTLogConfig::from_config(config))) << row.key << "=\"" << row.value << "\"";
    }
}

}  // namespace
}  // namespace qelt
