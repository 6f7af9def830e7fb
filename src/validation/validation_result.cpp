#include "validation/validation_result.hpp"

namespace qelt {

QELTValidationResult QELTValidationResult::invalid(std::vector<QELTValidationError> errors) {
    QELTValidationResult r;
    for (auto& e : errors) {
        if (e.severity == QELTValidationSeverity::Warning) r.warnings.push_back(e);
    }
    for (auto& e : errors) {
        if (e.severity == QELTValidationSeverity::Error) r.errors.push_back(std::move(e));
    }
    r.is_valid = r.errors.empty();
    return r;
}

void QELTValidationResult::add_error(QELTValidationError error) {
    if (error.severity == QELTValidationSeverity::Error) {
        errors.push_back(std::move(error));
        is_valid = false;
    } else {
        warnings.push_back(std::move(error));
    }
}

std::string QELTValidationResult::to_string() const {
    if (is_valid) return "Validation passed";
    std::string out = "Validation failed with " + std::to_string(errors.size()) + " error(s): ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) out += ", ";
        out += errors[i].field;
        out += ": ";
        out += errors[i].message;
    }
    return out;
}

}  // namespace qelt
