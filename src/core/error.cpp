#include "core/error.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "core/lock.hpp"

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

// Printable in the sense of the debug text: every assigned, visible
// character; separators other than the plain space are not.
bool is_printable(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_code_escape(std::string& out, std::uint32_t cp) {
    static const char* hex = "0123456789abcdef";
    out += "\\u{";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = hex[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    while (n > 0) out += buf[--n];
    out += '}';
}

}  // namespace

const QELTErrorKindInfo& error_kind_info(QELTErrorKind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

QELTError::QELTError(QELTErrorKind kind, std::string first, std::string second)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

QELTError QELTError::circular_dependency(std::vector<std::string> modules) {
    QELTError e(K::CircularDependency, {});
    e.modules_ = std::move(modules);
    return e;
}

QELTError QELTError::from_lock(const QELTLockError& err) {
    return invalid_state("Lock error: " + err.fmt());
}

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
    out += '"';
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int32_t len = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < len) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) {  // invalid UTF-8 cannot occur in our texts; show it as U+FFFD
            out += "\\u{fffd}";
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (!is_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
            append_code_escape(out, static_cast<std::uint32_t>(c));
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    out += '"';
    return out;
}

}  // namespace qelt
