#include "log/log_entry.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/text.hpp"
#include "fs/file_system.hpp"
#include "fs/path_text.hpp"

namespace qelt {
namespace {

bool is_size_rule(std::string_view rule) { return ascii_iequals(rule, "size"); }

// One field as the line formats see it.
struct FieldView {
    std::string_view name;
    std::string_view repr;  // the text of a string, the JSON text of anything else
    bool is_string;
};

void append_json_value(std::string& out, const FieldView& f) {
    if (f.is_string)
        append_json_string(out, f.repr);
    else
        out += f.repr;
}

// The entry's fields in name order: the stored ones merged with those the
// entry implies (stored ones win). Entries made by the logger imply the
// standard five; a JSON line implies level, message, target and timestamp
// for every entry.
std::vector<FieldView> merged_fields(const LogEntry& entry, bool json_line) {
    const std::string_view level = log_level_name(entry.level);
    std::vector<FieldView> implied;
    if (entry.standard_fields) implied.push_back({"event", entry.target, true});
    if (entry.standard_fields || json_line) {
        implied.push_back({"level", level, true});
        implied.push_back({"message", entry.message, true});
        implied.push_back({"target", entry.target, true});
        implied.push_back({"timestamp", entry.timestamp, true});
    }
    std::vector<FieldView> out;
    out.reserve(implied.size() + entry.fields.size());
    auto stored = entry.fields.begin();
    auto extra = implied.begin();
    while (stored != entry.fields.end() || extra != implied.end()) {
        if (extra == implied.end() || (stored != entry.fields.end() && stored->first <= extra->name)) {
            if (extra != implied.end() && stored->first == extra->name) ++extra;
            out.push_back({stored->first, stored->second.repr(), stored->second.is_string()});
            ++stored;
        } else {
            out.push_back(*extra++);
        }
    }
    return out;
}

const FieldView* find_field(const std::vector<FieldView>& fields, std::string_view name) {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// The size rule, the threshold and an existing regular file of at least
// `max_bytes` bytes (a folder at the log path is never moved away).
bool rotation_due(const std::filesystem::path& path, const std::string& rotate_when, std::uint64_t max_bytes) {
    if (!is_size_rule(rotate_when) || max_bytes == 0) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return static_cast<std::uint64_t>(st.st_size) >= max_bytes;
}

// Moves `from` to `to` unless `to` exists; false (errno set) otherwise.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// Moves the log file to "<name>.<ms>", or "<name>.<ms>.<n>" when another
// rotation took that name (several loggers on one file): a rotated file is
// never replaced. Failures are ignored; the batch then goes to the unrenamed file.
void rotate_log_file(const std::filesystem::path& path, std::int64_t ms) {
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "qel.log";
    const std::string base = (path.parent_path() / name).string() + "." + std::to_string(ms);
    if (rename_no_replace(path, base) || errno != EEXIST) return;
    for (int n = 1; n < 10000; ++n)
        if (rename_no_replace(path, base + "." + std::to_string(n)) || errno != EEXIST) return;
}

QELTError append_error(std::string_view reason) {
    return QELTError::other("append_text open failed: " + std::string(reason));
}

// Opens the log file for appending, a regular file only. The open never
// waits: a FIFO or device at the log path would otherwise stall the flush
// thread (and everything that waits for it) until a reader comes.
QELTResult<int> open_log_file(const QELTFileSystem& fs, const std::filesystem::path& path) {
    auto parent = fs.ensure_parent_dir(path);
    if (!parent) return std::move(parent).error();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return append_error(os_error_text(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return append_error(os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return append_error("not a regular file");
    }
    return fd;
}

}  // namespace

std::size_t format_log_timestamp(char* buf, std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    if (ms < 0) {
        std::memcpy(buf, "0.000Z", 6);
        return 6;
    }
    char* p = std::to_chars(buf, buf + 24, ms / 1000).ptr;
    const auto frac = static_cast<int>(ms % 1000);
    p[0] = '.';
    p[1] = static_cast<char>('0' + frac / 100);
    p[2] = static_cast<char>('0' + frac / 10 % 10);
    p[3] = static_cast<char>('0' + frac % 10);
    p[4] = 'Z';
    return static_cast<std::size_t>(p + 5 - buf);
}

std::string log_timestamp_text(std::chrono::system_clock::time_point when) {
    char buf[kLogTimestampMax];
    return std::string(buf, format_log_timestamp(buf, when));
}

std::string quote_log_message(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 2);
    append_quoted_log_message(out, message);
    return out;
}

void append_quoted_log_message(std::string& out, std::string_view message) {
    append_debug_quoted(out, message, kLogQuote);
}

void append_text_line(std::string& out, const LogLineParts& p) {
    out += p.timestamp;
    out += " [";
    out += log_level_name(p.level);
    out += "] ";
    out += p.target;
    // The event is the target, there are no trace fields, and the context
    // holds the event alone.
    out += " event=";
    out += p.target;
    out += " - ";
    out += p.message;
    out += " ctx={ event=";
    append_json_string(out, p.target);
    out += " }";
}

void append_json_line(std::string& out, const LogLineParts& p) {
    out += "{\"event\":";
    append_json_string(out, p.target);
    out += ",\"level\":\"";
    out += log_level_name(p.level);
    out += "\",\"message\":";
    append_json_string(out, p.message);
    out += ",\"target\":";
    append_json_string(out, p.target);
    out += ",\"timestamp\":";
    append_json_string(out, p.timestamp);
    out += '}';
}

void append_text_line(std::string& out, const LogEntry& entry) {
    if (entry.standard_fields && entry.fields.empty()) {
        append_text_line(out, LogLineParts{entry.timestamp, entry.target, entry.message, entry.level});
        return;
    }
    out += entry.timestamp;
    out += " [";
    out += log_level_name(entry.level);
    out += "] ";
    out += entry.target;
    const auto fields = merged_fields(entry, false);
    out += " event=";
    const FieldView* event = find_field(fields, "event");
    if (event && event->is_string)
        out += event->repr;
    else
        out += entry.target;
    if (const FieldView* trace = find_field(fields, "trace_id")) {
        out += " trace_id=";
        append_json_value(out, *trace);
    }
    if (const FieldView* span = find_field(fields, "span_id")) {
        out += " span_id=";
        append_json_value(out, *span);
    }
    out += " - ";
    out += entry.message;
    bool first = true;
    for (const auto& f : fields) {
        if (f.name == "level" || f.name == "target" || f.name == "message" || f.name == "span_id" ||
            f.name == "trace_id" || f.name == "timestamp")
            continue;
        out += first ? " ctx={ " : ", ";
        first = false;
        out += f.name;
        out += '=';
        append_json_value(out, f);
    }
    if (!first) out += " }";
}

QELTStatus append_json_line(std::string& out, const LogEntry& entry) {
    if (entry.standard_fields && entry.fields.empty()) {
        append_json_line(out, LogLineParts{entry.timestamp, entry.target, entry.message, entry.level});
        return {};
    }
    out += '{';
    bool first = true;
    for (const auto& f : merged_fields(entry, true)) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, f.name);
        out += ':';
        append_json_value(out, f);
    }
    out += '}';
    return {};
}

std::string render_text_line(const LogEntry& entry) {
    std::string line;
    line.reserve(entry.timestamp.size() + entry.target.size() * 3 + entry.message.size() + 48);
    append_text_line(line, entry);
    return line;
}

QELTResult<std::string> render_json_line(const LogEntry& entry) {
    std::string line;
    line.reserve(entry.timestamp.size() + entry.target.size() * 2 + entry.message.size() + 80);
    auto st = append_json_line(line, entry);
    if (!st) return std::move(st).error();
    return line;
}

std::filesystem::path log_file_path(const QELTFileSystem& fs, const std::string& file_name) {
    return FileSystemImpl::category_dir(fs.app_data_root(), "logs") / file_name;
}

LogBatchWriter::LogBatchWriter(const QELTFileSystem& fs, const std::string& file_name, const std::string& rotate_when,
                               std::uint64_t max_bytes, const WallClock& clock)
    : fs_(fs), file_name_(file_name), rotate_when_(rotate_when), max_bytes_(max_bytes), clock_(clock) {}

LogBatchWriter::~LogBatchWriter() {
    if (fd_ >= 0) ::close(fd_);
}

QELTStatus LogBatchWriter::append(std::string_view text) {
    if (failure_) return *failure_;
    if (fd_ < 0) {
        // A name holding a NUL would reach a different file: it names none,
        // and nothing on disk is touched.
        if (auto refusal = path_text_refusal(file_name_)) {
            failure_ = append_error(*refusal);
            return *failure_;
        }
        const std::filesystem::path path = log_file_path(fs_, file_name_);
        // Rotation is checked once per batch, before the first piece.
        if (rotation_due(path, rotate_when_, max_bytes_) && path.has_parent_path()) {
            const auto now = wall_now(clock_);
            if (now.time_since_epoch().count() < 0) {
                failure_ = QELTError::other("timestamp error: second time provided was later than self");
                return *failure_;
            }
            rotate_log_file(path,
                            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        }
        auto fd = open_log_file(fs_, path);
        if (!fd) {
            failure_ = std::move(fd).error();
            return *failure_;
        }
        fd_ = fd.value();
    }
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure_ = QELTError::other("append_text write failed: " + os_error_text(errno));
            return *failure_;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

QELTStatus write_log_batch(const QELTFileSystem& fs, const std::string& file_name, const std::string& rotate_when,
                           std::uint64_t max_bytes, const std::vector<std::string>& lines, const WallClock& clock) {
    std::size_t total = 0;
    for (const auto& line : lines) total += line.size() + 1;
    std::string text;
    text.reserve(total);
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    LogBatchWriter writer(fs, file_name, rotate_when, max_bytes, clock);
    return writer.append(text);
}

}  // namespace qelt
