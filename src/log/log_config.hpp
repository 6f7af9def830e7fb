// Severity scale of the system logger and the value that configures one logger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qelt {

class QELTConfig;

// Ordered by severity; an entry passes a threshold when its value is >= the threshold's.
enum class QELTLogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR": the name shown in log lines and entry fields.
std::string_view log_level_name(QELTLogLevel level);
// "debug", "info", "warn", "error": the name the Python getter returns.
std::string_view log_level_lower_name(QELTLogLevel level);
// The setter's rule: ASCII lower-casing, no trimming; "warning" is Warn.
std::optional<QELTLogLevel> parse_log_level(std::string_view text);

// A plain value; a logger copies every setting when it is built.
struct QELTLogConfig {
    std::string file_name = "qel.log";
    std::string rotate_when = "size";
    std::uint64_t max_bytes = 10485760;
    float sampling_default = 1.0f;
    bool console_enabled = true;
    bool file_enabled = true;
    bool json_format = false;
    QELTLogLevel level = QELTLogLevel::Info;

    // The defaults (same as a default-constructed value).
    static QELTLogConfig defaults() { return {}; }

    // Reads the eight `log.` keys over the defaults; never fails, an unusable
    // value keeps its field's default.
    static QELTLogConfig from_config(const QELTConfig& config);

    // InvalidInput "Invalid log level: <text as given>" on an unknown name;
    // the level is then unchanged.
    QELTStatus set_level(std::string_view text);
    // InvalidInput "Sampling default must be between 0.0 and 1.0" outside
    // [0, 1] or for NaN; the value is then unchanged.
    QELTStatus set_sampling_default(float value);
};

}  // namespace qelt
