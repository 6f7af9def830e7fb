// What the logger writes: one queued entry, its two line formats, and the
// append of a batch of lines to the (rotating) log file.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "log/log_config.hpp"

namespace qelt {

class QELTFileSystem;

// The value of a further entry field: a text (shown as a JSON string) or an
// integer (shown as a JSON number). A default value is JSON null.
class LogFieldValue {
public:
    LogFieldValue() = default;
    LogFieldValue(std::string text) : repr_(std::move(text)), is_string_(true) {}
    LogFieldValue(const char* text) : repr_(text), is_string_(true) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogFieldValue(T number)
        : repr_(std::to_string(number)) {}

    bool is_string() const { return is_string_; }
    // The text of a string value; the JSON text of any other value.
    const std::string& repr() const { return repr_; }

private:
    std::string repr_ = "null";
    bool is_string_ = false;
};

struct LogEntry {
    std::string target;
    std::string message;    // already in quoted form
    std::string timestamp;  // "S.mmmZ"
    // Sorted by name, byte order. Entries made by the logger leave it empty.
    std::map<std::string, LogFieldValue> fields;
    QELTLogLevel level = QELTLogLevel::Info;
    // Set by the logger: the five standard fields ("event" and "target" = the
    // target, "level" = the level's name, "message", "timestamp") are implied
    // by the members above rather than stored, and `fields` holds only further
    // ones, which take precedence. Keeps the caller's cost to a few allocations.
    bool standard_fields = false;
};

// Whole seconds since the epoch, ".", three digits of truncated milliseconds,
// "Z"; "0.000Z" for a time before the epoch.
std::string log_timestamp_text(std::chrono::system_clock::time_point when);
// The same written into `buf` (room for kLogTimestampMax bytes); returns its length.
inline constexpr std::size_t kLogTimestampMax = 32;
std::size_t format_log_timestamp(char* buf, std::chrono::system_clock::time_point when);

// The message between double quotes with quotes, backslashes, controls and
// non-printable characters escaped, so a line never holds a raw line break.
std::string quote_log_message(std::string_view message);
void append_quoted_log_message(std::string& out, std::string_view message);

// The texts of an entry with only the standard fields (what the logger
// queues), viewed in place.
struct LogLineParts {
    std::string_view timestamp;
    std::string_view target;
    std::string_view message;  // quoted form
    QELTLogLevel level = QELTLogLevel::Info;
};
void append_text_line(std::string& out, const LogLineParts& parts);
void append_json_line(std::string& out, const LogLineParts& parts);

// One text line, without a line break.
std::string render_text_line(const LogEntry& entry);

// One compact JSON object with members in name order, without a line break.
// Rendering text fields cannot fail; the result type leaves room for values
// that cannot be written.
QELTResult<std::string> render_json_line(const LogEntry& entry);

// The same lines appended to `out` (no line break added).
void append_text_line(std::string& out, const LogEntry& entry);
QELTStatus append_json_line(std::string& out, const LogEntry& entry);

// The log file: `category_dir(app_data_root, "logs")` joined with `file_name`
// (creates the logs folder, ignoring failures).
std::filesystem::path log_file_path(const QELTFileSystem& fs, const std::string& file_name);

// Rotates the log file when due, then appends `lines` (non-empty), each
// followed by a line feed. Returns the first error; lines not yet written
// are not written.
QELTStatus write_log_batch(const QELTFileSystem& fs, const std::string& file_name, const std::string& rotate_when,
                           std::uint64_t max_bytes, const std::vector<std::string>& lines, const WallClock& clock = {});

// One batch written in pieces: the first piece rotates the file when due and
// opens it (a regular file only, and the open never waits); later pieces are
// appended to the same open file. After a failure nothing more is written and
// every call returns that failure. Pieces hold whole lines.
class LogBatchWriter {
public:
    LogBatchWriter(const QELTFileSystem& fs, const std::string& file_name, const std::string& rotate_when,
                   std::uint64_t max_bytes, const WallClock& clock = {});
    ~LogBatchWriter();
    LogBatchWriter(const LogBatchWriter&) = delete;
    LogBatchWriter& operator=(const LogBatchWriter&) = delete;

    QELTStatus append(std::string_view text);
    // Success, or the first failure.
    QELTStatus status() const { return failure_ ? QELTStatus(*failure_) : QELTStatus{}; }

private:
    const QELTFileSystem& fs_;
    const std::string& file_name_;
    const std::string& rotate_when_;
    std::uint64_t max_bytes_;
    const WallClock& clock_;
    int fd_ = -1;
    std::optional<QELTError> failure_;
};

}  // namespace qelt
