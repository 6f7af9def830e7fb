// What the logger writes: one queued entry, its two line formats, and the
// append of a batch of lines to the (rotating) log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "log/log_clock.hpp"
#include "log/log_config.hpp"

namespace qelt {

class QELTFileSystem;

struct LogEntry {
    std::string target;
    std::string message;                           // already in quoted form
    std::string timestamp;                         // "S.mmmZ"
    std::map<std::string, nlohmann::json> fields;  // sorted by name, byte order
    QELTLogLevel level = QELTLogLevel::Info;
    // Set by the logger: the five standard fields ("event" and "target" = the
    // target, "level" = the level's name, "message", "timestamp") are implied
    // by the members above rather than stored, and `fields` holds only further
    // ones, which take precedence. Keeps the caller's cost to a few allocations.
    bool standard_fields = false;
};

// The fields as the line formats see them: `entry.fields`, or the standard
// five merged with them (built in `scratch`).
const std::map<std::string, nlohmann::json>& log_entry_fields(const LogEntry& entry,
                                                              std::map<std::string, nlohmann::json>& scratch);

// Whole seconds since the epoch, ".", three digits of truncated milliseconds,
// "Z"; "0.000Z" for a time before the epoch.
std::string log_timestamp_text(std::chrono::system_clock::time_point when);

// The message between double quotes with quotes, backslashes, controls and
// non-printable characters escaped, so a line never holds a raw line break.
std::string quote_log_message(std::string_view message);

// One text line, without a line break.
std::string render_text_line(const LogEntry& entry);

// One compact JSON object with members in name order, without a line break;
// Serde error when the JSON writer fails.
QELTResult<std::string> render_json_line(const LogEntry& entry);

// The log file: `category_dir(app_data_root, "logs")` joined with `file_name`
// (creates the logs folder, ignoring failures).
std::filesystem::path log_file_path(const QELTFileSystem& fs, const std::string& file_name);

// Rotates the log file when due, then appends `lines` (non-empty), each
// followed by a line feed. Returns the first error; lines not yet written
// are not written.
QELTStatus write_log_batch(const QELTFileSystem& fs, const std::string& file_name, const std::string& rotate_when,
                           std::uint64_t max_bytes, const std::vector<std::string>& lines, const LogClock& clock = {});

}  // namespace qelt
