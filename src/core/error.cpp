#include "core/error.hpp"

#include <array>

#include "core/lock.hpp"
#include "core/text.hpp"

namespace qelt {
namespace {

using K = QELTErrorKind;

constexpr std::array<QELTErrorKindInfo, kQELTErrorKindCount> kKinds{{
    {"Io", {"_0", nullptr}, 1, true, "IO error: "},
    {"Serde", {"_0", nullptr}, 1, true, "Serialization error: "},
    {"Config", {"_0", nullptr}, 1, true, "Configuration error: "},
    {"Hook", {"_0", nullptr}, 1, true, "Hook error: "},
    {"Prometheus", {"_0", nullptr}, 1, true, "Prometheus error: "},
    {"ServiceMesh", {"_0", nullptr}, 1, true, "Service mesh error: "},
    {"InvalidState", {"_0", nullptr}, 1, true, "Invalid state: "},
    {"InvalidInput", {"_0", nullptr}, 1, true, "Invalid input: "},
    {"SecurityViolation", {"_0", nullptr}, 1, true, "Security violation: "},
    {"DeviceNotFound", {"device_id", nullptr}, 1, false, "Device not found: "},
    {"DeviceAllocationFailed", {"device_id", "reason"}, 2, false, "Device allocation failed for "},
    {"AllocationNotFound", {"allocation_id", nullptr}, 1, false, "Allocation not found: "},
    {"ModuleNotFound", {"module_name", nullptr}, 1, false, "Module not found: "},
    {"ModuleInitFailed", {"module_name", "reason"}, 2, false, "Module initialization failed for "},
    {"ModuleStartFailed", {"module_name", "reason"}, 2, false, "Module start failed for "},
    {"ModuleShutdownFailed", {"module_name", "reason"}, 2, false, "Module shutdown failed for "},
    {"CircularDependency", {"modules", nullptr}, 1, false, "Circular dependency detected: "},
    {"MissingDependency", {"module_name", "dependency"}, 2, false, "Module "},
    {"Other", {"_0", nullptr}, 1, true, ""},
    {"ExternalError", {"_0", nullptr}, 1, true, "External error: "},
    {"PoolError", {"_0", nullptr}, 1, true, "Pool error: "},
    {"DeviceError", {"_0", nullptr}, 1, true, "Device error: "},
    {"RedisError", {"_0", nullptr}, 1, true, "Redis error: "},
    {"HttpClientError", {"_0", nullptr}, 1, true, "HTTP client error: "},
    {"TomlError", {"_0", nullptr}, 1, true, "TOML error: "},
    {"YamlError", {"_0", nullptr}, 1, true, "YAML error: "},
    {"Queue", {"_0", nullptr}, 1, true, "Queue error: "},
}};

}  // namespace

const QELTErrorKindInfo& error_kind_info(QELTErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

QELTError::QELTError(QELTErrorKind kind, std::string first, std::string second)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

QELTError QELTError::circular_dependency(std::vector<std::string> modules) {
    QELTError e(K::CircularDependency, {});
    e.modules_ = std::move(modules);
    return e;
}

QELTError QELTError::from_lock(const QELTLockError& err) { return invalid_state("Lock error: " + err.fmt()); }

std::string QELTError::fmt() const {
    const auto& k = info();
    std::string out = k.prefix;
    switch (kind_) {
        case K::CircularDependency:
            for (std::size_t i = 0; i < modules_.size(); ++i) {
                if (i) out += " -> ";
                out += modules_[i];
            }
            break;
        case K::MissingDependency:
            out += first_;
            out += " depends on missing module: ";
            out += second_;
            break;
        default:
            out += first_;
            if (k.field_count == 2) {
                out += ": ";
                out += second_;
            }
    }
    return out;
}

std::string QELTError::debug() const {
    const auto& k = info();
    std::string out = k.name;
    if (k.positional) {
        out += '(';
        out += debug_quote(first_);
        out += ')';
        return out;
    }
    out += " { ";
    out += k.fields[0];
    out += ": ";
    if (kind_ == K::CircularDependency) {
        out += '[';
        for (std::size_t i = 0; i < modules_.size(); ++i) {
            if (i) out += ", ";
            out += debug_quote(modules_[i]);
        }
        out += ']';
    } else {
        out += debug_quote(first_);
        if (k.field_count == 2) {
            out += ", ";
            out += k.fields[1];
            out += ": ";
            out += debug_quote(second_);
        }
    }
    out += " }";
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

}  // namespace qelt
