// The one error type of the system and the result that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qelt {

// Kinds in their fixed order; the position is the kind number (0..26).
enum class QELTErrorKind : std::uint8_t {
    Io,
    Serde,
    Config,
    Hook,
    Prometheus,
    ServiceMesh,
    InvalidState,
    InvalidInput,
    SecurityViolation,
    DeviceNotFound,
    DeviceAllocationFailed,
    AllocationNotFound,
    ModuleNotFound,
    ModuleInitFailed,
    ModuleStartFailed,
    ModuleShutdownFailed,
    CircularDependency,
    MissingDependency,
    Other,
    ExternalError,
    PoolError,
    DeviceError,
    RedisError,
    HttpClientError,
    TomlError,
    YamlError,
    Queue,
};

inline constexpr int kQELTErrorKindCount = 27;

// Static facts about one kind: its bare name, its payload field names
// (positional kinds have the single field "_0") and its display prefix.
struct QELTErrorKindInfo {
    const char* name;
    const char* fields[2];
    int field_count;  // 1 or 2; CircularDependency has its one list field
    bool positional;  // one unnamed text field
    const char* prefix;
};

const QELTErrorKindInfo& error_kind_info(QELTErrorKind kind);

struct QELTLockError;

class QELTError {
public:
    // Any kind but CircularDependency from its text fields, in field order.
    QELTError(QELTErrorKind kind, std::string first, std::string second = {});
    // CircularDependency.
    static QELTError circular_dependency(std::vector<std::string> modules);

    static QELTError io(std::string text) { return {QELTErrorKind::Io, std::move(text)}; }
    static QELTError serde(std::string text) { return {QELTErrorKind::Serde, std::move(text)}; }
    static QELTError config(std::string text) { return {QELTErrorKind::Config, std::move(text)}; }
    static QELTError hook(std::string text) { return {QELTErrorKind::Hook, std::move(text)}; }
    static QELTError invalid_state(std::string text) { return {QELTErrorKind::InvalidState, std::move(text)}; }
    static QELTError invalid_input(std::string text) { return {QELTErrorKind::InvalidInput, std::move(text)}; }
    static QELTError other(std::string text) { return {QELTErrorKind::Other, std::move(text)}; }
    static QELTError redis(std::string text) { return {QELTErrorKind::RedisError, std::move(text)}; }
    static QELTError queue(std::string text) { return {QELTErrorKind::Queue, std::move(text)}; }
    static QELTError module_init_failed(std::string module, std::string reason) {
        return {QELTErrorKind::ModuleInitFailed, std::move(module), std::move(reason)};
    }
    static QELTError module_start_failed(std::string module, std::string reason) {
        return {QELTErrorKind::ModuleStartFailed, std::move(module), std::move(reason)};
    }
    static QELTError module_shutdown_failed(std::string module, std::string reason) {
        return {QELTErrorKind::ModuleShutdownFailed, std::move(module), std::move(reason)};
    }
    static QELTError missing_dependency(std::string module, std::string dependency) {
        return {QELTErrorKind::MissingDependency, std::move(module), std::move(dependency)};
    }
    // A failed lock: InvalidState "Lock error: " + the lock error's text.
    static QELTError from_lock(const QELTLockError& err);

    QELTErrorKind kind() const { return kind_; }
    int kind_number() const { return static_cast<int>(kind_); }
    const QELTErrorKindInfo& info() const { return error_kind_info(kind_); }

    // Payload: `field(0)` is the positional text or the first named field.
    const std::string& field(int i) const { return i == 0 ? first_ : second_; }
    const std::string& text() const { return first_; }
    const std::vector<std::string>& modules() const { return modules_; }

    // Display text, as seen in logs and Python exceptions.
    std::string fmt() const;
    // Debug text: the Python repr of an error value.
    std::string debug() const;

private:
    QELTErrorKind kind_;
    std::string first_;
    std::string second_;
    std::vector<std::string> modules_;
};

// Rust-style debug quoting of one text (see QELTError::debug).
std::string debug_quote(std::string_view text);

// A success value of type T, or one QELTError.
template <class T>
class [[nodiscard]] QELTResult {
public:
    QELTResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    QELTResult(QELTError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }

    QELTError& error() & { return std::get<1>(v_); }
    const QELTError& error() const& { return std::get<1>(v_); }
    QELTError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, QELTError> v_;
};

template <>
class [[nodiscard]] QELTResult<void> {
public:
    QELTResult() = default;
    QELTResult(QELTError error) : err_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return err_.index() == 0; }
    explicit operator bool() const { return ok(); }
    QELTError& error() & { return std::get<1>(err_); }
    const QELTError& error() const& { return std::get<1>(err_); }
    QELTError&& error() && { return std::get<1>(std::move(err_)); }

private:
    std::variant<std::monostate, QELTError> err_;
};

using QELTStatus = QELTResult<void>;

}  // namespace qelt
