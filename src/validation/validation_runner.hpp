// Running rules over the value of one named field: the runner, the builder
// that assembles one, and the ready-made static checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "validation/validation_result.hpp"
#include "validation/validation_rules.hpp"

namespace qelt {

struct QELTValidationRunner {
    std::string field_name;
    std::vector<QELTValidationRulePtr> rules;
    // Either flag makes a missing value pass.
    bool nullable = false;
    bool optional = false;

    explicit QELTValidationRunner(std::string field_name) : field_name(std::move(field_name)) {}

    // A missing value: valid when nullable or optional, else one "REQUIRED"
    // error. A present value (the empty text included) goes through every
    // rule in order; each finding is reported under `field_name`.
    QELTValidationResult validate_value(std::optional<std::string_view> value) const;
};

class QELTValidatorBuilder {
public:
    explicit QELTValidatorBuilder(std::string field_name) : runner_(std::move(field_name)) {}

    // In place.
    void set_nullable(bool nullable) { runner_.nullable = nullable; }
    void set_optional(bool optional) { runner_.optional = optional; }
    void add_rule(QELTValidationRulePtr rule) { runner_.rules.push_back(std::move(rule)); }

    // Chaining, by value.
    QELTValidatorBuilder not_empty() &&;
    QELTValidatorBuilder min_length(std::uint64_t n) &&;
    QELTValidatorBuilder max_length(std::uint64_t n) &&;
    QELTValidationRunner build() && { return std::move(runner_); }

    const QELTValidationRunner &runner() const { return runner_; }

private:
    QELTValidationRunner runner_;
};

// The seven static checks; each runs a fresh runner once.
struct QELTValidationModule {
    static QELTValidationResult validate_email(std::string_view value);
    static QELTValidationResult validate_username(std::string_view value);
    static QELTValidationResult validate_password(std::string_view value);
    static QELTValidationResult validate_url(std::string_view value);
    static QELTValidationResult validate_ip(std::string_view value);
    static QELTValidationResult validate_not_empty(std::string field_name, std::string_view value);
    static QELTValidationResult validate_length(std::string field_name, std::string_view value, std::uint64_t min,
                                                std::uint64_t max);
};

}  // namespace qelt
