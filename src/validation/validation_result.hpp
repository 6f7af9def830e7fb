// The vocabulary of value validation: severities, findings and the outcome
// record that collects them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qelt {

enum class QELTValidationSeverity { Error = 0, Warning = 1, Info = 2 };

// One finding.
struct QELTValidationError {
    std::string field;
    std::string message;
    std::string code;
    // The offending value as compact JSON text; nothing this system creates fills it.
    std::optional<std::string> value;
    QELTValidationSeverity severity = QELTValidationSeverity::Error;

    QELTValidationError(std::string field, std::string message, std::string code)
        : field(std::move(field)), message(std::move(message)), code(std::move(code)) {}
};

// The outcome of one validation. `warnings` never reach the text form.
struct QELTValidationResult {
    std::vector<QELTValidationError> errors;
    std::vector<QELTValidationError> warnings;
    bool is_valid = true;

    QELTValidationResult() = default;
    explicit QELTValidationResult(bool valid) : is_valid(valid) {}

    // Both lists empty, valid.
    static QELTValidationResult success() { return QELTValidationResult(); }
    // Error records become `errors`, Warning records `warnings`, Info records
    // are dropped; valid exactly when no Error record was given.
    static QELTValidationResult invalid(std::vector<QELTValidationError> errors);

    // An Error record invalidates the result; any other severity is kept as a warning.
    void add_error(QELTValidationError error);

    // "Validation passed", or "Validation failed with N error(s): field: message, ...".
    std::string to_string() const;
};

}  // namespace qelt
