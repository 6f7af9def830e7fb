#include "log/log_config.hpp"

#include <array>
#include <cmath>

#include "config/config.hpp"
#include "core/text.hpp"

namespace qelt {
namespace {

constexpr std::array<std::string_view, 4> kUpperNames = {"DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::array<std::string_view, 4> kLowerNames = {"debug", "info", "warn", "error"};

}  // namespace

std::string_view log_level_name(QELTLogLevel level) { return kUpperNames[static_cast<std::size_t>(level) & 3]; }

std::string_view log_level_lower_name(QELTLogLevel level) { return kLowerNames[static_cast<std::size_t>(level) & 3]; }

std::optional<QELTLogLevel> parse_log_level(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "debug") return QELTLogLevel::Debug;
    if (lower == "info") return QELTLogLevel::Info;
    if (lower == "warn" || lower == "warning") return QELTLogLevel::Warn;
    if (lower == "error") return QELTLogLevel::Error;
    return std::nullopt;
}

QELTStatus QELTLogConfig::set_level(std::string_view text) {
    auto parsed = parse_log_level(text);
    if (!parsed) return QELTError::invalid_input("Invalid log level: " + std::string(text));
    level = *parsed;
    return {};
}

QELTStatus QELTLogConfig::set_sampling_default(float value) {
    // NaN fails both comparisons and is refused with the rest.
    if (!(value >= 0.0f && value <= 1.0f))
        return QELTError::invalid_input("Sampling default must be between 0.0 and 1.0");
    sampling_default = value;
    return {};
}

QELTLogConfig QELTLogConfig::from_config(const QELTConfig& config) {
    QELTLogConfig out;
    // Level, file name, format and rotation rule are taken exactly as stored
    // (no trimming); the numbers and flags go through the typed readers.
    if (const std::string* raw = config.find("log.level")) {
        std::string upper(*raw);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (upper == "DEBUG")
            out.level = QELTLogLevel::Debug;
        else if (upper == "INFO")
            out.level = QELTLogLevel::Info;
        else if (upper == "WARN" || upper == "WARNING")
            out.level = QELTLogLevel::Warn;
        else if (upper == "ERROR")
            out.level = QELTLogLevel::Error;
    }
    if (auto rate = config.get_f32("log.sampling_default")) {
        float v = *rate;
        if (v < 0.0f) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        out.sampling_default = v;
    }
    if (const std::string* name = config.find("log.file_name"); name && !name->empty()) out.file_name = *name;
    if (const std::string* format = config.find("log.file_format")) out.json_format = ascii_lower(*format) == "json";
    if (const std::string* rule = config.find("log.rotate_when"); rule && !rule->empty()) out.rotate_when = *rule;
    if (auto bytes = config.get_u64("log.max_bytes"); bytes && *bytes != 0) out.max_bytes = *bytes;
    if (auto on = config.get_bool("log.console_enabled")) out.console_enabled = *on;
    if (auto on = config.get_bool("log.file_enabled")) out.file_enabled = *on;
    return out;
}

}  // namespace qelt
