#include "log/log_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "fs/file_system.hpp"
#include "log/logger.hpp"
#include "log_test_util.hpp"

namespace qelt {
namespace {

using namespace std::chrono;
using testing_util::read_file;
using testing_util::read_lines;
using testing_util::TempDir;
using testing_util::write_file;

system_clock::time_point at_ms(long long ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(LogTimestamp, SecondsAndThreeDigitMilliseconds) {
    struct Row {
        system_clock::time_point when;
        const char* text;
    };
    const Row rows[] = {
        {at_ms(1005), "1.005Z"},
        {at_ms(12050), "12.050Z"},
        {at_ms(0), "0.000Z"},
        {at_ms(1700000000999), "1700000000.999Z"},
        // Truncated, not rounded.
        {system_clock::time_point(microseconds(2999999)), "2.999Z"},
        {at_ms(-1500), "0.000Z"},
    };
    for (const auto& row : rows) EXPECT_EQ(log_timestamp_text(row.when), row.text);
}

TEST(LogMessageQuoting, EscapesTable) {
    struct Row {
        std::string message;
        const char* quoted;
    };
    const Row rows[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"two\nlines", R"("two\nlines")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tcr\r", R"("tab\tcr\r")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
        {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
        {"it's", R"("it's")"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
        // A combining acute accent, a zero-width space and a next-line control.
        {"e\xcc\x81", R"("e\u{301}")"},
        {"a\xe2\x80\x8b"
         "b",
         R"("a\u{200b}b")"},
        {"\xc2\x85", R"("\u{85}")"},
        // An invalid byte reads as U+FFFD.
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& row : rows) EXPECT_EQ(quote_log_message(row.message), row.quoted) << row.message;
}

LogEntry entry_with(std::string target, std::string message, QELTLogLevel level) {
    LogEntry e;
    e.target = target;
    e.message = quote_log_message(message);
    e.timestamp = "1.005Z";
    e.level = level;
    e.fields["timestamp"] = e.timestamp;
    e.fields["level"] = std::string(log_level_name(level));
    e.fields["target"] = target;
    e.fields["event"] = target;
    e.fields["message"] = e.message;
    return e;
}

TEST(LogLines, TextAndJsonOfOneEntry) {
    const auto e = entry_with("QELT.Lifecycle", "say \"hi\"\nbye", QELTLogLevel::Info);
    EXPECT_EQ(
        render_text_line(e),
        R"(1.005Z [INFO] QELT.Lifecycle event=QELT.Lifecycle - "say \"hi\"\nbye" ctx={ event="QELT.Lifecycle" })");
    auto json = render_json_line(e);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json.value(), R"({"event":"QELT.Lifecycle","level":"INFO","message":"\"say \\\"hi\\\"\\nbye\"",)"
                            R"("target":"QELT.Lifecycle","timestamp":"1.005Z"})");
}

// Entries made by the logger imply the five standard fields instead of
// storing them; they render exactly like entries that store them, and a
// stored field takes precedence.
TEST(LogLines, ImpliedStandardFieldsRenderLikeStoredOnes) {
    for (auto level : {QELTLogLevel::Debug, QELTLogLevel::Error}) {
        const auto stored = entry_with("QELT.Runtime", "module=a phase=init error=x", level);
        LogEntry implied = stored;
        implied.fields.clear();
        implied.standard_fields = true;
        EXPECT_EQ(render_text_line(implied), render_text_line(stored));
        EXPECT_EQ(render_json_line(implied).value(), render_json_line(stored).value());
    }
    LogEntry e = entry_with("t", "m", QELTLogLevel::Info);
    e.fields.clear();
    e.standard_fields = true;
    e.fields["event"] = "other";
    e.fields["trace_id"] = "abc";
    EXPECT_EQ(render_text_line(e), R"(1.005Z [INFO] t event=other trace_id="abc" - "m" ctx={ event="other" })");
    EXPECT_EQ(
        render_json_line(e).value(),
        R"({"event":"other","level":"INFO","message":"\"m\"","target":"t","timestamp":"1.005Z","trace_id":"abc"})");
}

TEST(LogLines, TraceAndContextFields) {
    LogEntry e;
    e.target = "tgt";
    e.message = quote_log_message("m");
    e.timestamp = "3.000Z";
    e.level = QELTLogLevel::Warn;
    e.fields["trace_id"] = "t1";
    e.fields["span_id"] = "s1";
    e.fields["user"] = 5;
    e.fields["event"] = 7;  // not a string: the event segment shows the target
    e.fields["zeta"] = "z\x01";
    EXPECT_EQ(
        render_text_line(e),
        R"(3.000Z [WARN] tgt event=tgt trace_id="t1" span_id="s1" - "m" ctx={ event=7, user=5, zeta="z\u0001" })");
    auto json = render_json_line(e);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json.value(),
              R"({"event":7,"level":"WARN","message":"\"m\"","span_id":"s1","target":"tgt","timestamp":"3.000Z",)"
              R"("trace_id":"t1","user":5,"zeta":"z\u0001"})");

    LogEntry bare;
    bare.target = "x";
    bare.message = "\"\"";
    bare.timestamp = "0.000Z";
    bare.level = QELTLogLevel::Error;
    bare.fields["span_id"] = "only";
    EXPECT_EQ(render_text_line(bare), R"(0.000Z [ERROR] x event=x span_id="only" - "")");
}

// The logger itself, at a fixed clock: the lines in the file are byte-exact.
TEST(LogLines, LoggerWritesExactLinesAtFixedClock) {
    for (bool json : {false, true}) {
        TempDir tmp;
        QELTLogConfig cfg;
        cfg.json_format = json;
        {
            auto logger = QELTLogger::create(cfg, QELTFileSystem(tmp.path()), [] { return at_ms(12050); });
            ASSERT_TRUE(logger.ok());
            ASSERT_TRUE(
                logger->log_message(QELTLogLevel::Info, "QELT.Lifecycle", "kind=Startup module=- phase=-").ok());
            ASSERT_TRUE(logger->log_message(QELTLogLevel::Error, "QELT.Runtime", "").ok());
        }  // the last handle goes: final flush and join
        const auto text = read_file(tmp.path() / ".qel" / "logs" / "qel.log");
        if (json)
            EXPECT_EQ(text,
                      "{\"event\":\"QELT.Lifecycle\",\"level\":\"INFO\",\"message\":\"\\\"kind=Startup module=- "
                      "phase=-\\\"\",\"target\":\"QELT.Lifecycle\",\"timestamp\":\"12.050Z\"}\n"
                      "{\"event\":\"QELT.Runtime\",\"level\":\"ERROR\",\"message\":\"\\\"\\\"\","
                      "\"target\":\"QELT.Runtime\",\"timestamp\":\"12.050Z\"}\n");
        else
            EXPECT_EQ(text,
                      "12.050Z [INFO] QELT.Lifecycle event=QELT.Lifecycle - \"kind=Startup module=- phase=-\" "
                      "ctx={ event=\"QELT.Lifecycle\" }\n"
                      "12.050Z [ERROR] QELT.Runtime event=QELT.Runtime - \"\" ctx={ event=\"QELT.Runtime\" }\n");
    }
}

// Every JSON line is read back by Python's json module, keys in written order.
TEST(LogLines, JsonLinesParseWithPythonKeepingKeyOrder) {
    TempDir tmp;
    QELTLogConfig cfg;
    cfg.json_format = true;
    const std::string messages[] = {"", "a\nb", "q\"uote", "esc\x1b", "back\\", "caf\xc3\xa9", "tab\t\x7f", "/s"};
    {
        auto logger = QELTLogger::create(cfg, QELTFileSystem(tmp.path()));
        ASSERT_TRUE(logger.ok());
        for (const auto& m : messages) ASSERT_TRUE(logger->log_message(QELTLogLevel::Warn, "t\"x", m).ok());
    }
    const auto log = tmp.path() / ".qel" / "logs" / "qel.log";
    ASSERT_EQ(read_lines(log).size(), std::size(messages));

    const auto script = tmp.path() / "check.py";
    write_file(script,
               "import json, sys\n"
               "for line in open(sys.argv[1], encoding='utf-8'):\n"
               "    keys = json.loads(line, object_pairs_hook=lambda p: [k for k, _ in p])\n"
               "    print(','.join(keys))\n");
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + log.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out;
    std::string expected;
    for (std::size_t i = 0; i < std::size(messages); ++i) expected += "event,level,message,target,timestamp\n";
    EXPECT_EQ(out, expected);
}

class LogFileTest : public ::testing::Test {
protected:
    TempDir tmp;
    QELTFileSystem fs{tmp.path()};
    std::filesystem::path logs = tmp.path() / ".qel" / "logs";
    WallClock clock = [] { return at_ms(1700000000123); };

    QELTStatus write(const std::string& file_name, const std::string& rule, std::uint64_t max_bytes) {
        return write_log_batch(fs, file_name, rule, max_bytes, {"new"}, clock);
    }
};

TEST_F(LogFileTest, AppendsLinesWithLineFeeds) {
    ASSERT_TRUE(write_log_batch(fs, "qel.log", "size", 0, {"a", "b"}, clock).ok());
    ASSERT_TRUE(write_log_batch(fs, "qel.log", "size", 0, {"c"}, clock).ok());
    EXPECT_EQ(read_file(logs / "qel.log"), "a\nb\nc\n");
}

TEST_F(LogFileTest, RotationRules) {
    struct Row {
        const char* rule;
        std::uint64_t max_bytes;
        std::size_t existing;  // bytes already in the file
        bool rotates;
    };
    const Row rows[] = {
        {"size", 10, 10, true},   {"size", 10, 9, false},   {"SIZE", 10, 10, true}, {"SiZe", 10, 20, true},
        {"size ", 10, 20, false}, {"daily", 10, 20, false}, {"size", 0, 20, false},
    };
    for (const auto& row : rows) {
        std::filesystem::remove_all(logs);
        write_file(logs / "qel.log", std::string(row.existing, 'x'));
        ASSERT_TRUE(write(std::string("qel.log"), row.rule, row.max_bytes).ok());
        const auto rotated = logs / "qel.log.1700000000123";
        SCOPED_TRACE(std::string(row.rule) + " max=" + std::to_string(row.max_bytes) +
                     " size=" + std::to_string(row.existing));
        if (row.rotates) {
            EXPECT_EQ(read_file(rotated), std::string(row.existing, 'x'));
            EXPECT_EQ(read_file(logs / "qel.log"), "new\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(rotated));
            EXPECT_EQ(read_file(logs / "qel.log"), std::string(row.existing, 'x') + "new\n");
        }
    }
}

TEST_F(LogFileTest, MissingFileIsNotRotated) {
    ASSERT_TRUE(write("qel.log", "size", 1).ok());
    EXPECT_EQ(read_file(logs / "qel.log"), "new\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 1);
}

TEST_F(LogFileTest, AbsoluteFileNameRotatesInItsOwnFolder) {
    const auto target = tmp.path() / "elsewhere" / "app.log";
    write_file(target, "0123456789");
    ASSERT_TRUE(write(target.string(), "size", 5).ok());
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(read_file(tmp.path() / "elsewhere" / "app.log.1700000000123"), "0123456789");
}

TEST_F(LogFileTest, EmptyFileNameFailsToOpenTheFolder) {
    auto st = write("", "size", 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(st.error().text().rfind("append_text open failed: ", 0), 0u) << st.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(logs));
}

TEST_F(LogFileTest, ClockBeforeEpochEndsTheBatchBeforeWriting) {
    write_file(logs / "qel.log", "0123456789");
    auto st = write_log_batch(fs, "qel.log", "size", 5, {"lost"}, [] { return at_ms(-5); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("timestamp error: ", 0), 0u);
    EXPECT_EQ(read_file(logs / "qel.log"), "0123456789");
}

// Rotations within one millisecond never replace a rotated file.
TEST_F(LogFileTest, RotationInTheSameMillisecondTakesAFreshName) {
    for (const char* content : {"first", "second", "third"}) {
        write_file(logs / "qel.log", content);
        ASSERT_TRUE(write("qel.log", "size", 1).ok());
    }
    EXPECT_EQ(read_file(logs / "qel.log.1700000000123"), "first");
    EXPECT_EQ(read_file(logs / "qel.log.1700000000123.1"), "second");
    EXPECT_EQ(read_file(logs / "qel.log.1700000000123.2"), "third");
    EXPECT_EQ(read_file(logs / "qel.log"), "new\n");
}

// Several loggers on one file, each on its own thread, rotating at a clock
// that never moves: every line survives in the file or a rotated one.
TEST(LogRotation, SeveralLoggersOnOneFileLoseNoLine) {
    TempDir tmp;
    constexpr int kLoggers = 4;
    constexpr int kLines = 3000;
    QELTLogConfig cfg;
    cfg.max_bytes = 4096;
    cfg.console_enabled = false;
    {
        std::vector<std::thread> threads;
        for (int l = 0; l < kLoggers; ++l)
            threads.emplace_back([&, l] {
                auto logger = QELTLogger::create(cfg, QELTFileSystem(tmp.path()), [] { return at_ms(42000); });
                ASSERT_TRUE(logger.ok());
                for (int i = 0; i < kLines; ++i) {
                    (void)logger->log_message(QELTLogLevel::Info, "t", std::to_string(l) + ":" + std::to_string(i));
                    // Small batches, so the loggers rotate often and together.
                    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        for (auto& t : threads) t.join();
    }
    std::set<std::string> seen;
    std::size_t total = 0;
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / ".qel" / "logs")) {
        ++files;
        for (const auto& line : read_lines(e.path())) {
            ++total;
            const auto start = line.find(" - \"") + 4;
            seen.insert(line.substr(start, line.find('"', start) - start));
        }
    }
    EXPECT_GT(files, 2u);
    EXPECT_EQ(total, std::size_t{kLoggers * kLines});
    EXPECT_EQ(seen.size(), std::size_t{kLoggers * kLines});
}

// A FIFO at the log path fails the batch at once, with or without a reader,
// instead of waiting for one; nothing is written into the pipe.
TEST_F(LogFileTest, FifoAtTheLogPathFailsWithoutWaiting) {
    std::filesystem::create_directories(logs);
    const auto fifo = logs / "qel.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto st = write("qel.log", "size", 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("append_text open failed: ", 0), 0u) << st.error().text();

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    st = write("qel.log", "size", 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "append_text open failed: not a regular file");
    char buf[16];
    EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // no writer left, nothing written
    ::close(reader);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 1);
}

// A file name holding a NUL names no file: the batch fails and nothing on
// disk is touched (not the file before the NUL, not the logs folder).
TEST_F(LogFileTest, FileNameWithNulNamesNoFile) {
    auto st = write(std::string("other.log\0x", 11), "size", 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(st.error().text(), "append_text open failed: path contains a NUL character");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".qel"));
}

}  // namespace
}  // namespace qelt
