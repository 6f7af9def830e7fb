// What the logger writes: one queued entry, its two line formats, and the
// append of a batch of lines to the (rotating) log file.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "log/log_clock.hpp"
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

// The message between double quotes with quotes, backslashes, controls and
// non-printable characters escaped, so a line never holds a raw line break.
std::string quote_log_message(std::string_view message);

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
                           std::uint64_t max_bytes, const std::vector<std::string>& lines, const LogClock& clock = {});

// The same with the lines already joined, each ending in a line feed.
QELTStatus write_log_text(const QELTFileSystem& fs, const std::string& file_name, const std::string& rotate_when,
                          std::uint64_t max_bytes, std::string_view text, const LogClock& clock = {});

}  // namespace qelt
