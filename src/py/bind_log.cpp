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

QELTLogConfig make_config() { return QELTLogConfig::defaults(); }

void set_level(QELTLogConfig& c, std::string level) {
    auto st = c.set_level(level);
    if (!st) raise(PyExc_ValueError, st.error().text());
}
std::string get_level(const QELTLogConfig& c) { return std::string(log_level_lower_name(c.level)); }

void set_console_enabled(QELTLogConfig& c, bool enabled) { c.console_enabled = enabled; }
bool get_console_enabled(const QELTLogConfig& c) { return c.console_enabled; }
void set_file_enabled(QELTLogConfig& c, bool enabled) { c.file_enabled = enabled; }
bool get_file_enabled(const QELTLogConfig& c) { return c.file_enabled; }
void set_file_name(QELTLogConfig& c, std::string file_name) { c.file_name = std::move(file_name); }
std::string get_file_name(const QELTLogConfig& c) { return c.file_name; }
void set_json_format(QELTLogConfig& c, bool json_format) { c.json_format = json_format; }
bool get_json_format(const QELTLogConfig& c) { return c.json_format; }
void set_rotate_when(QELTLogConfig& c, std::string rotate_when) { c.rotate_when = std::move(rotate_when); }
std::string get_rotate_when(const QELTLogConfig& c) { return c.rotate_when; }
void set_max_bytes(QELTLogConfig& c, std::uint64_t max_bytes) { c.max_bytes = max_bytes; }
std::uint64_t get_max_bytes(const QELTLogConfig& c) { return c.max_bytes; }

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
double get_sampling_default(const QELTLogConfig& c) { return static_cast<double>(c.sampling_default); }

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
    reg.add("QELTLogLevel", Enum<QELTLogLevel>("QELTLogLevel", kLevelDoc)
                                .value("Debug", QELTLogLevel::Debug)
                                .value("Info", QELTLogLevel::Info)
                                .value("Warn", QELTLogLevel::Warn)
                                .value("Error", QELTLogLevel::Error)
                                .finish());

    reg.add(
        "QELTLogConfig",
        Class<QELTLogConfig>("QELTLogConfig", kConfigDoc)
            .init<&make_config>()
            .method<&set_level>("set_level", "set_level($self, level)\n--\n\nSet log level from Python")
            .method<&get_level>("get_level", "get_level($self)\n--\n\nGet log level as string from Python")
            .method<&set_console_enabled>(
                "set_console_enabled",
                "set_console_enabled($self, enabled)\n--\n\nSet console enabled flag from Python")
            .method<&get_console_enabled>("get_console_enabled",
                                          "get_console_enabled($self)\n--\n\nGet console enabled flag from Python")
            .method<&set_file_enabled>("set_file_enabled",
                                       "set_file_enabled($self, enabled)\n--\n\nSet file enabled flag from Python")
            .method<&get_file_enabled>("get_file_enabled",
                                       "get_file_enabled($self)\n--\n\nGet file enabled flag from Python")
            .method<&set_file_name>("set_file_name", "set_file_name($self, file_name)\n--\n\nSet file name from Python")
            .method<&get_file_name>("get_file_name", "get_file_name($self)\n--\n\nGet file name from Python")
            .method<&set_json_format>("set_json_format",
                                      "set_json_format($self, json_format)\n--\n\nSet JSON format flag from Python")
            .method<&get_json_format>("get_json_format",
                                      "get_json_format($self)\n--\n\nGet JSON format flag from Python")
            .method<&set_rotate_when>("set_rotate_when",
                                      "set_rotate_when($self, rotate_when)\n--\n\nSet rotate when from Python")
            .method<&get_rotate_when>("get_rotate_when", "get_rotate_when($self)\n--\n\nGet rotate when from Python")
            .method<&set_max_bytes>("set_max_bytes", "set_max_bytes($self, max_bytes)\n--\n\nSet max bytes from Python")
            .method<&get_max_bytes>("get_max_bytes", "get_max_bytes($self)\n--\n\nGet max bytes from Python")
            .method<&set_sampling_default>(
                "set_sampling_default",
                "set_sampling_default($self, sampling_default)\n--\n\nSet sampling default from Python")
            .method<&get_sampling_default>("get_sampling_default",
                                           "get_sampling_default($self)\n--\n\nGet sampling default from Python")
            .finish());

    reg.add("QELTLogger", Class<QELTLogger>("QELTLogger", kLoggerDoc).init<&make_logger>().finish());

    // Entries queued just before the interpreter exits still reach the file.
    on_interpreter_exit([] { flush_all_loggers_at_exit(); });
}

}  // namespace

QELT_PY_AREA(log, 30, define);

}  // namespace qelt::py
