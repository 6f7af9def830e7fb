#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/log_facade.hpp"
#include "fs/file_system.hpp"
#include "log_test_util.hpp"

namespace qelt {
namespace {

using testing_util::eventually;
using testing_util::read_file;
using testing_util::read_lines;
using testing_util::TempDir;
using testing_util::thread_count;

class LoggerTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::filesystem::path logs = tmp.path() / ".qel" / "logs";
    std::filesystem::path log_file = logs / "qel.log";

    QELTLogger make(const QELTLogConfig& cfg = {}) {
        auto logger = QELTLogger::create(cfg, QELTFileSystem(tmp.path()));
        EXPECT_TRUE(logger.ok());
        return std::move(logger).value();
    }
    std::size_t lines() const { return read_lines(log_file).size(); }
};

TEST_F(LoggerTest, EntriesReachTheFileWhileTheLoggerLives) {
    auto logger = make();
    ASSERT_TRUE(logger.log_message(QELTLogLevel::Info, "QELT.Lifecycle", "hello").ok());
    EXPECT_TRUE(eventually([&] { return lines() == 1; }));
    EXPECT_NE(read_file(log_file).find("[INFO] QELT.Lifecycle event=QELT.Lifecycle - \"hello\""), std::string::npos);
}

TEST_F(LoggerTest, BurstOfABatchIsWritten) {
    auto logger = make();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(logger.log_message(QELTLogLevel::Info, "burst", "m").ok());
    EXPECT_TRUE(eventually([&] { return lines() == 1000; }));
}

TEST_F(LoggerTest, LevelThreshold) {
    QELTLogConfig cfg;
    cfg.level = QELTLogLevel::Warn;
    {
        auto logger = make(cfg);
        for (auto level : {QELTLogLevel::Debug, QELTLogLevel::Info, QELTLogLevel::Warn, QELTLogLevel::Error})
            ASSERT_TRUE(logger.log_message(level, "t", "m").ok());
    }
    const auto got = read_lines(log_file);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("[WARN]"), std::string::npos);
    EXPECT_NE(got[1].find("[ERROR]"), std::string::npos);
}

TEST_F(LoggerTest, SamplingByTarget) {
    struct Row {
        float sampling_default;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> targets = {"error", "cache_miss", "QELT.Runtime", "QELT.Lifecycle", "Error"};
    const Row rows[] = {
        {0.0f, {"error", "cache_miss"}},
        {1.0f, targets},
    };
    for (const auto& row : rows) {
        std::filesystem::remove_all(logs);
        QELTLogConfig cfg;
        cfg.sampling_default = row.sampling_default;
        {
            auto logger = make(cfg);
            for (int round = 0; round < 50; ++round)
                for (const auto& t : targets) ASSERT_TRUE(logger.log_message(QELTLogLevel::Info, t, "m").ok());
        }
        std::map<std::string, int> seen;
        for (const auto& line : read_lines(log_file)) {
            const auto start = line.find("] ") + 2;
            seen[line.substr(start, line.find(' ', start) - start)]++;
        }
        std::map<std::string, int> expected;
        for (const auto& t : row.kept) expected[t] = 50;
        EXPECT_EQ(seen, expected) << "sampling_default " << row.sampling_default;
    }
}

// The fixed rates of the sampling table, on many draws: far from both 0 and all.
TEST_F(LoggerTest, FixedRatesThinOut) {
    struct Row {
        const char* target;
        int low, high;  // of 4000
    };
    const Row rows[] = {
        {"warning", 2800, 3600}, {"cache_hit", 80, 400}, {"api_request", 1600, 2400}, {"database_query", 200, 650}};
    QELTLogConfig cfg;
    cfg.sampling_default = 0.0f;
    {
        auto logger = make(cfg);
        for (const auto& row : rows)
            for (int i = 0; i < 4000; ++i) ASSERT_TRUE(logger.log_message(QELTLogLevel::Info, row.target, "m").ok());
    }
    const auto text = read_file(log_file);
    for (const auto& row : rows) {
        int n = 0;
        const std::string needle = std::string("] ") + row.target + " event=";
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        EXPECT_GE(n, row.low) << row.target;
        EXPECT_LE(n, row.high) << row.target;
    }
}

TEST_F(LoggerTest, FileDisabledWritesNothingButStillEchoes) {
    std::mutex m;
    std::vector<std::string> echoed;
    facade::set_sink([&](facade::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lk(m);
        if (level == facade::Level::Info && target == "qelt::log") echoed.emplace_back(message);
    });
    QELTLogConfig cfg;
    cfg.file_enabled = false;
    {
        auto logger = make(cfg);
        ASSERT_TRUE(logger.log_message(QELTLogLevel::Error, "QELT.Runtime", "boom").ok());
    }
    facade::set_sink({});
    EXPECT_FALSE(std::filesystem::exists(log_file));
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_NE(echoed[0].find("[ERROR] QELT.Runtime event=QELT.Runtime - \"boom\""), std::string::npos);
}

TEST_F(LoggerTest, ConsoleDisabledEchoesNothing) {
    int echoed = 0;
    facade::set_sink([&](facade::Level, std::string_view, std::string_view) { ++echoed; });
    QELTLogConfig cfg;
    cfg.console_enabled = false;
    {
        auto logger = make(cfg);
        ASSERT_TRUE(logger.log_message(QELTLogLevel::Info, "t", "m").ok());
    }
    facade::set_sink({});
    EXPECT_EQ(echoed, 0);
    EXPECT_EQ(lines(), 1u);
}

TEST_F(LoggerTest, IdleLoggerCreatesNoLogsFolder) {
    {
        auto logger = make();
        QELTLogConfig quiet;
        quiet.level = QELTLogLevel::Error;
        auto filtered = make(quiet);
        ASSERT_TRUE(filtered.log_message(QELTLogLevel::Info, "t", "dropped").ok());
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".qel"));
}

// Copies share one queue and one flush thread; the last copy's final flush
// writes everything still queued.
TEST_F(LoggerTest, LastHandleFlushesAndJoins) {
    const auto before = thread_count();
    {
        auto first = make();
        EXPECT_EQ(thread_count(), before + 1);
        auto second = first;
        EXPECT_TRUE(second.shares_pipeline_with(first));
        EXPECT_EQ(thread_count(), before + 1);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(first.log_message(QELTLogLevel::Info, "a", "m").ok());
            ASSERT_TRUE(second.log_message(QELTLogLevel::Info, "b", "m").ok());
        }
        { auto drop = std::move(first); }
        EXPECT_EQ(thread_count(), before + 1);
    }
    EXPECT_EQ(lines(), 20u);
    EXPECT_EQ(thread_count(), before);
}

TEST_F(LoggerTest, ManyLoggersLeaveNoThreads) {
    const auto before = thread_count();
    for (int i = 0; i < 50; ++i) {
        auto logger = make();
        ASSERT_TRUE(logger.log_message(QELTLogLevel::Info, "t", std::to_string(i)).ok());
    }
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(lines(), 50u);
}

TEST_F(LoggerTest, ExitHookFlushesLiveLoggers) {
    const auto before = thread_count();
    auto a = make();
    QELTLogConfig other;
    other.file_name = "other.log";
    auto b = make(other);
    ASSERT_TRUE(a.log_message(QELTLogLevel::Info, "t", "a").ok());
    ASSERT_TRUE(b.log_message(QELTLogLevel::Info, "t", "b").ok());
    flush_all_loggers_at_exit();
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(lines(), 1u);
    EXPECT_EQ(read_lines(logs / "other.log").size(), 1u);
    flush_all_loggers_at_exit();  // a second call finds nothing to do
}

TEST_F(LoggerTest, LoggingFromManyThreads) {
    {
        auto logger = make();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([logger, t] {
                for (int i = 0; i < 500; ++i) (void)logger.log_message(QELTLogLevel::Info, "t", std::to_string(t));
            });
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(lines(), 4000u);
}

TEST_F(LoggerTest, FailedBatchIsDroppedAndLoggingGoesOn) {
    // A folder standing where the log file belongs makes every append fail.
    std::filesystem::create_directories(log_file);
    {
        auto logger = make();
        ASSERT_TRUE(logger.log_message(QELTLogLevel::Info, "t", "lost").ok());
    }
    EXPECT_TRUE(std::filesystem::is_directory(log_file));
    EXPECT_TRUE(std::filesystem::is_empty(log_file));
}

}  // namespace
}  // namespace qelt
