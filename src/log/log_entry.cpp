#include "log/log_entry.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "fs/file_system.hpp"

namespace qelt {
namespace {

using json = nlohmann::json;

// Compact JSON; invalid UTF-8 is replaced rather than failing the line.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Decodes one UTF-8 sequence at `i`; an invalid byte reads as U+FFFD and
// consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Letters, digits, punctuation, symbols and spaces of ordinary text print;
// controls, format characters, unassigned and private code points, line and
// paragraph separators and combining marks do not.
bool printable(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
            return false;
        default:
            return true;
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(s, i);
        // A genuine U+FFFD takes three bytes; a replaced invalid byte takes one.
        if (cp == 0xFFFD && i - at == 1) return false;
    }
    return true;
}

bool is_size_rule(std::string_view rule) {
    if (rule.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = rule[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "size"[i]) return false;
    }
    return true;
}

void append_brace_escape(std::string& out, char32_t cp) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
    (void)ec;
    out += "\\u{";
    out.append(buf, end);
    out += '}';
}

}  // namespace

std::string log_timestamp_text(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    if (ms < 0) return "0.000Z";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%03lldZ", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return buf;
}

std::string quote_log_message(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < message.size()) {
        const char32_t cp = next_code_point(message, i);
        switch (cp) {
            case U'"':
                out += "\\\"";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            append_brace_escape(out, cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (!printable(cp)) {
            append_brace_escape(out, cp);
        } else {
            append_utf8(out, cp);
        }
    }
    out += '"';
    return out;
}

const std::map<std::string, nlohmann::json>& log_entry_fields(const LogEntry& entry,
                                                              std::map<std::string, nlohmann::json>& scratch) {
    if (!entry.standard_fields) return entry.fields;
    scratch = entry.fields;
    scratch.emplace("event", entry.target);
    scratch.emplace("level", std::string(log_level_name(entry.level)));
    scratch.emplace("message", entry.message);
    scratch.emplace("target", entry.target);
    scratch.emplace("timestamp", entry.timestamp);
    return scratch;
}

std::string render_text_line(const LogEntry& entry) {
    std::map<std::string, json> scratch;
    const auto& f = log_entry_fields(entry, scratch);
    std::string line;
    line.reserve(entry.timestamp.size() + entry.target.size() * 3 + entry.message.size() + 64);
    line += entry.timestamp;
    line += " [";
    line += log_level_name(entry.level);
    line += "] ";
    line += entry.target;

    line += " event=";
    auto ev = f.find("event");
    if (ev != f.end() && ev->second.is_string())
        line += ev->second.get_ref<const std::string&>();
    else
        line += entry.target;

    auto trace = f.find("trace_id");
    auto span = f.find("span_id");
    if (trace != f.end()) line += " trace_id=" + compact(trace->second);
    if (span != f.end()) line += " span_id=" + compact(span->second);

    line += " - ";
    line += entry.message;

    bool first = true;
    for (const auto& [name, value] : f) {
        if (name == "level" || name == "target" || name == "message" || name == "span_id" || name == "trace_id" ||
            name == "timestamp")
            continue;
        line += first ? " ctx={ " : ", ";
        first = false;
        line += name;
        line += '=';
        line += compact(value);
    }
    if (!first) line += " }";
    return line;
}

QELTResult<std::string> render_json_line(const LogEntry& entry) {
    try {
        json obj = json::object();
        std::map<std::string, json> scratch;
        for (const auto& [name, value] : log_entry_fields(entry, scratch)) obj[name] = value;
        if (!obj.contains("level")) obj["level"] = std::string(log_level_name(entry.level));
        if (!obj.contains("target")) obj["target"] = entry.target;
        if (!obj.contains("message")) obj["message"] = entry.message;
        if (!obj.contains("timestamp")) obj["timestamp"] = entry.timestamp;
        return compact(obj);
    } catch (const std::exception& e) {
        return QELTError::serde(e.what());
    }
}

std::filesystem::path log_file_path(const QELTFileSystem& fs, const std::string& file_name) {
    return FileSystemImpl::category_dir(fs.app_data_root(), "logs") / file_name;
}

QELTStatus write_log_batch(const QELTFileSystem& fs, const std::string& file_name, const std::string& rotate_when,
                           std::uint64_t max_bytes, const std::vector<std::string>& lines, const LogClock& clock) {
    namespace stdfs = std::filesystem;
    const stdfs::path path = log_file_path(fs, file_name);

    // Rotation is checked once per batch, before the append. Only a regular
    // file is rotated: a folder standing at the log path is never moved away.
    std::error_code ec;
    if (is_size_rule(rotate_when) && max_bytes != 0 && stdfs::is_regular_file(path, ec)) {
        const std::uintmax_t size = stdfs::file_size(path, ec);
        if (!ec && size >= max_bytes && path.has_parent_path()) {
            const auto now = log_clock_now(clock);
            if (now.time_since_epoch().count() < 0)
                return QELTError::other("timestamp error: second time provided was later than self");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
            std::string name = path.filename().string();
            if (name.empty() || !valid_utf8(name)) name = "qel.log";
            const stdfs::path rotated = path.parent_path() / (name + "." + std::to_string(ms));
            // A failed rename is ignored; the batch then goes to the unrenamed file.
            stdfs::rename(path, rotated, ec);
        }
    }

    std::size_t total = 0;
    for (const auto& line : lines) total += line.size() + 1;
    std::string text;
    text.reserve(total);
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return fs.append_text(path, text);
}

}  // namespace qelt
