#include "validation/validation_runner.hpp"

namespace qelt {

QELTValidationResult QELTValidationRunner::validate_value(std::optional<std::string_view> value) const {
    if (!value) {
        if (nullable || optional) return QELTValidationResult::success();
        std::vector<QELTValidationError> errors;
        errors.emplace_back(field_name, "Value is required", "REQUIRED");
        return QELTValidationResult::invalid(std::move(errors));
    }
    std::vector<QELTValidationError> findings;
    for (const auto& rule : rules) {
        if (auto f = rule->validate(*value)) {
            f->field = field_name;
            findings.push_back(std::move(*f));
        }
    }
    if (findings.empty()) return QELTValidationResult::success();
    return QELTValidationResult::invalid(std::move(findings));
}

QELTValidatorBuilder QELTValidatorBuilder::not_empty() && {
    add_rule(shared_rules::not_empty());
    return std::move(*this);
}

QELTValidatorBuilder QELTValidatorBuilder::min_length(std::uint64_t n) && {
    add_rule(std::make_shared<const MinLengthRule>(n));
    return std::move(*this);
}

QELTValidatorBuilder QELTValidatorBuilder::max_length(std::uint64_t n) && {
    add_rule(std::make_shared<const MaxLengthRule>(n));
    return std::move(*this);
}

namespace {

QELTValidationRunner runner_of(std::string field_name, std::initializer_list<QELTValidationRulePtr> rules) {
    QELTValidatorBuilder b(std::move(field_name));
    for (const auto& r : rules) b.add_rule(r);
    return std::move(b).build();
}

}  // namespace

// The fixed-parameter rules of the checks are built once and shared.
QELTValidationResult QELTValidationModule::validate_email(std::string_view value) {
    static const QELTValidationRulePtr max255 = std::make_shared<const MaxLengthRule>(255);
    return runner_of("email", {shared_rules::email(), max255}).validate_value(value);
}

QELTValidationResult QELTValidationModule::validate_username(std::string_view value) {
    static const QELTValidationRulePtr min3 = std::make_shared<const MinLengthRule>(3);
    static const QELTValidationRulePtr max32 = std::make_shared<const MaxLengthRule>(32);
    return runner_of("username", {shared_rules::not_empty(), min3, max32, shared_rules::alphanumeric()})
        .validate_value(value);
}

QELTValidationResult QELTValidationModule::validate_password(std::string_view value) {
    static const QELTValidationRulePtr min8 = std::make_shared<const MinLengthRule>(8);
    return runner_of("password", {shared_rules::not_empty(), min8}).validate_value(value);
}

QELTValidationResult QELTValidationModule::validate_url(std::string_view value) {
    return runner_of("url", {shared_rules::url()}).validate_value(value);
}

QELTValidationResult QELTValidationModule::validate_ip(std::string_view value) {
    return runner_of("ip", {shared_rules::ip_address()}).validate_value(value);
}

QELTValidationResult QELTValidationModule::validate_not_empty(std::string field_name, std::string_view value) {
    return QELTValidatorBuilder(std::move(field_name)).not_empty().build().validate_value(value);
}

QELTValidationResult QELTValidationModule::validate_length(std::string field_name, std::string_view value,
                                                           std::uint64_t min, std::uint64_t max) {
    return QELTValidatorBuilder(std::move(field_name)).min_length(min).max_length(max).build().validate_value(value);
}

}  // namespace qelt
