// Logging: QELTLogLevel, QELTLogConfig and QELTLogger. Python configures and
// creates loggers but cannot log through them.
#include <cfloat>
#include <cmath>

#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// ---- QELTLogConfig

void set_level(QELTLogConfig& c, std::string level) {
    auto st = c.set_level(level);
    if (!st) raise(PyExc_ValueError, st.error().text());
}
std::string get_level(const QELTLogConfig& c) { return std::string(log_level_lower_name(c.level)); }

// Narrowed to single precision first, then range-checked, so a number whose
// float value is 1.0 is accepted. Magnitudes beyond float become infinities
// (a plain cast would be undefined there) and are refused with the rest.
void set_sampling_default(QELTLogConfig& c, double sampling_default) {
    const float narrowed = std::fabs(sampling_default) > static_cast<double>(FLT_MAX)
                               ? std::copysign(INFINITY, static_cast<float>(std::signbit(sampling_default) ? -1 : 1))
                               : static_cast<float>(sampling_default);
    auto st = c.set_sampling_default(narrowed);
    if (!st) raise(PyExc_ValueError, st.error().text());
}

// ---- QELTLogger

QELTLogger make_logger(QELTLogConfig config, QELTFileSystem fs) {
    return unwrap(QELTLogger::create(config, std::move(fs)));
}

constexpr const char* kLevelDoc =
    "Log level definition.\n\n"
    "This enum defines the supported log levels in QELT, ordered by severity from lowest to highest.";

constexpr const char* kConfigDoc =
    "QELTLogConfig()\n--\n\n"
    "Public logging configuration class.\n\n"
    "This struct defines the configuration options for the QELT logging system, including\n"
    "log level, output formats, sampling, and log rotation settings.";

constexpr const char* kLoggerDoc =
    "QELTLogger(config, fs)\n--\n\n"
    "Public-facing logger class.\n\n"
    "This struct provides the public API for logging in QELT, wrapping the internal `LoggerImpl`.";

void define(TypeRegistry& reg) {
    reg.add(Enum<QELTLogLevel>("QELTLogLevel", kLevelDoc)
                .value("Debug", QELTLogLevel::Debug)
                .value("Info", QELTLogLevel::Info)
                .value("Warn", QELTLogLevel::Warn)
                .value("Error", QELTLogLevel::Error)
                .finish());

    reg.add(
        Class<QELTLogConfig>("QELTLogConfig", kConfigDoc)
            .init<&QELTLogConfig::defaults>()
            .method<&set_level>("set_level($self, level)\n--\n\nSet log level from Python")
            .method<&get_level>("get_level($self)\n--\n\nGet log level as string from Python")
            .setter<&QELTLogConfig::console_enabled>(
                "set_console_enabled($self, enabled)\n--\n\nSet console enabled flag from Python")
            .getter<&QELTLogConfig::console_enabled>(
                "get_console_enabled($self)\n--\n\nGet console enabled flag from Python")
            .setter<&QELTLogConfig::file_enabled>(
                "set_file_enabled($self, enabled)\n--\n\nSet file enabled flag from Python")
            .getter<&QELTLogConfig::file_enabled>("get_file_enabled($self)\n--\n\nGet file enabled flag from Python")
            .setter<&QELTLogConfig::file_name>("set_file_name($self, file_name)\n--\n\nSet file name from Python")
            .getter<&QELTLogConfig::file_name>("get_file_name($self)\n--\n\nGet file name from Python")
            .setter<&QELTLogConfig::json_format>(
                "set_json_format($self, json_format)\n--\n\nSet JSON format flag from Python")
            .getter<&QELTLogConfig::json_format>("get_json_format($self)\n--\n\nGet JSON format flag from Python")
            .setter<&QELTLogConfig::rotate_when>(
                "set_rotate_when($self, rotate_when)\n--\n\nSet rotate when from Python")
            .getter<&QELTLogConfig::rotate_when>("get_rotate_when($self)\n--\n\nGet rotate when from Python")
            .setter<&QELTLogConfig::max_bytes>("set_max_bytes($self, max_bytes)\n--\n\nSet max bytes from Python")
            .getter<&QELTLogConfig::max_bytes>("get_max_bytes($self)\n--\n\nGet max bytes from Python")
            .method<&set_sampling_default>(
                "set_sampling_default($self, sampling_default)\n--\n\nSet sampling default from Python")
            .getter<&QELTLogConfig::sampling_default>(
                "get_sampling_default($self)\n--\n\nGet sampling default from Python")
            .finish());

    reg.add(Class<QELTLogger>("QELTLogger", kLoggerDoc).init<&make_logger>().finish());

    // Entries queued just before the interpreter exits still reach the file.
    on_interpreter_exit([] { flush_all_loggers_at_exit(); });
}

}  // namespace

QELT_PY_AREA(log, 30, define);

}  // namespace qelt::py
