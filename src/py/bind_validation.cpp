// Validation: results and severities, the runner and builder, the static
// checks and the JSON schema validator. All of it lives in the `validation`
// submodule. Results are read only through their text form.
#include "py/toolkit.hpp"
#include "validation/schema_validator.hpp"
#include "validation/validation_result.hpp"
#include "validation/validation_runner.hpp"

namespace qelt {
// Registered types with nothing in them: no constructor, no members.
struct QELTSanitizer {};
struct QELTSanitizationConfig {};
}  // namespace qelt

namespace qelt::py {
namespace {

// Namespace type of the static checks.
struct ValidationModuleClass {};

// ---- QELTValidationResult

QELTValidationResult make_result(bool is_valid) { return QELTValidationResult(is_valid); }
QELTValidationResult result_success() { return QELTValidationResult::success(); }
QELTValidationResult result_failure(std::vector<QELTValidationError> errors) {
    return QELTValidationResult::invalid(std::move(errors));
}
std::string result_str(const QELTValidationResult& r) { return r.to_string(); }

// ---- QELTValidationRunner

QELTValidationRunner make_runner(std::string field_name) { return QELTValidationRunner(std::move(field_name)); }
QELTValidationResult runner_validate(const QELTValidationRunner& r, std::string value) {
    return r.validate_value(std::string_view(value));
}
QELTValidationResult runner_validate_optional(const QELTValidationRunner& r, std::optional<std::string> value) {
    if (!value) return r.validate_value(std::nullopt);
    return r.validate_value(std::string_view(*value));
}

// ---- QELTValidatorBuilder

QELTValidatorBuilder make_builder(std::string field_name) { return QELTValidatorBuilder(std::move(field_name)); }
void set_nullable(QELTValidatorBuilder& b, bool nullable) { b.set_nullable(nullable); }
void set_optional(QELTValidatorBuilder& b, bool optional) { b.set_optional(optional); }
void add_not_empty(QELTValidatorBuilder& b) { b.add_rule(shared_rules::not_empty()); }
void add_email(QELTValidatorBuilder& b) { b.add_rule(shared_rules::email()); }
void add_url(QELTValidatorBuilder& b) { b.add_rule(shared_rules::url()); }
void add_ip(QELTValidatorBuilder& b) { b.add_rule(shared_rules::ip_address()); }
void add_uuid(QELTValidatorBuilder& b) { b.add_rule(shared_rules::uuid()); }
void add_base64(QELTValidatorBuilder& b) { b.add_rule(shared_rules::base64()); }
void add_min_length(QELTValidatorBuilder& b, std::uint64_t min) {
    b.add_rule(std::make_shared<const MinLengthRule>(min));
}
void add_max_length(QELTValidatorBuilder& b, std::uint64_t max) {
    b.add_rule(std::make_shared<const MaxLengthRule>(max));
}
void add_min_value(QELTValidatorBuilder& b, std::int64_t min) { b.add_rule(std::make_shared<const MinValueRule>(min)); }
void add_max_value(QELTValidatorBuilder& b, std::int64_t max) { b.add_rule(std::make_shared<const MaxValueRule>(max)); }
void add_range(QELTValidatorBuilder& b, std::int64_t min, std::int64_t max) {
    b.add_rule(std::make_shared<const RangeRule>(min, max));
}
void add_alphanumeric(QELTValidatorBuilder& b) { b.add_rule(shared_rules::alphanumeric()); }
void add_numeric(QELTValidatorBuilder& b) { b.add_rule(shared_rules::numeric()); }
void add_contains(QELTValidatorBuilder& b, std::string substring) {
    b.add_rule(std::make_shared<const ContainsRule>(std::move(substring)));
}

// ---- QELTValidationModule

QELTValidationResult check_email(std::string value) { return QELTValidationModule::validate_email(value); }
QELTValidationResult check_username(std::string value) { return QELTValidationModule::validate_username(value); }
QELTValidationResult check_password(std::string value) { return QELTValidationModule::validate_password(value); }
QELTValidationResult check_url(std::string value) { return QELTValidationModule::validate_url(value); }
QELTValidationResult check_ip(std::string value) { return QELTValidationModule::validate_ip(value); }
QELTValidationResult check_not_empty(std::string field_name, std::string value) {
    return QELTValidationModule::validate_not_empty(std::move(field_name), value);
}
QELTValidationResult check_length(std::string field_name, std::string value, std::uint64_t min, std::uint64_t max) {
    return QELTValidationModule::validate_length(std::move(field_name), value, min, max);
}

// ---- QELTSchemaValidator

QELTSchemaValidator make_schema_validator(std::string schema) { return QELTSchemaValidator(schema); }
// The document is read in place: a string of megabytes is not copied first.
QELTValidationResult validate_json(const QELTSchemaValidator& v, std::string_view data) {
    return v.validate_json(data);
}

void define(TypeRegistry& reg) {
    reg.add(Class<QELTValidationError>("QELTValidationError", "Validation error with details.").finish());

    reg.add(Class<QELTValidationResult>("QELTValidationResult",
                                        "QELTValidationResult(is_valid)\n--\n\n"
                                        "Outcome of a validation: its errors and warnings.")
                .init<&make_result>()
                .static_method<&result_success>("success()\n--\n\nThe valid result.")
                .static_method<&result_failure>("failure(errors)\n--\n\n"
                                                "A result holding the given errors; valid when none is an error.")
                .str<&result_str>()
                .finish());

    reg.add(Enum<QELTValidationSeverity>("QELTValidationSeverity", "Severity of a validation finding.")
                .value("Error", QELTValidationSeverity::Error)
                .value("Warning", QELTValidationSeverity::Warning)
                .value("Info", QELTValidationSeverity::Info)
                .finish());

    reg.add(Class<QELTValidatorBuilder>("QELTValidatorBuilder",
                                        "QELTValidatorBuilder(field_name)\n--\n\n"
                                        "Assembles the rules of one field.")
                .init<&make_builder>()
                .method<&set_nullable>("set_nullable($self, nullable)\n--\n\nWhether a missing value passes.")
                .method<&set_optional>("set_optional($self, optional)\n--\n\nWhether a missing value passes.")
                .method<&add_not_empty>("add_not_empty($self)\n--\n\nThe value must not be blank.")
                .method<&add_email>("add_email($self)\n--\n\nThe value must be an e-mail address.")
                .method<&add_url>("add_url($self)\n--\n\nThe value must be an absolute URL.")
                .method<&add_ip>("add_ip($self)\n--\n\nThe value must be an IPv4 address.")
                .method<&add_uuid>("add_uuid($self)\n--\n\nThe value must be a UUID.")
                .method<&add_base64>("add_base64($self)\n--\n\nThe value must be Base64 text.")
                .method<&add_min_length>("add_min_length($self, min)\n--\n\nAt least `min` bytes of UTF-8.")
                .method<&add_max_length>("add_max_length($self, max)\n--\n\nAt most `max` bytes of UTF-8.")
                .method<&add_min_value>("add_min_value($self, min)\n--\n\nAn integer value must be at least `min`.")
                .method<&add_max_value>("add_max_value($self, max)\n--\n\nAn integer value must be at most `max`.")
                .method<&add_range>("add_range($self, min, max)\n--\n\nAn integer value must lie within the range.")
                .method<&add_alphanumeric>("add_alphanumeric($self)\n--\n\nASCII letters and digits only.")
                .method<&add_numeric>("add_numeric($self)\n--\n\nThe value must be a number.")
                .method<&add_contains>("add_contains($self, substring)\n--\n\nThe value must contain `substring`.")
                .finish());

    reg.add(Class<QELTValidationRunner>("QELTValidationRunner",
                                        "QELTValidationRunner(field_name)\n--\n\n"
                                        "Runs the rules of one field over a value.")
                .init<&make_runner>()
                .method<&runner_validate>("validate($self, value)\n--\n\nValidates a present value.")
                .method<&runner_validate_optional>(
                    "validate_optional($self, value)\n--\n\nValidates a value that may be None (missing).")
                .finish());

    reg.add(Class<QELTSanitizer>("QELTSanitizer", "Input sanitizer.").finish());
    reg.add(Class<QELTSanitizationConfig>("QELTSanitizationConfig", "Sanitizer configuration.").finish());

    reg.add(Class<QELTSchemaValidator>("QELTSchemaValidator",
                                       "QELTSchemaValidator(schema)\n--\n\n"
                                       "Checks JSON documents against a JSON schema.")
                .init<&make_schema_validator>()
                .method<&validate_json>("validate_json($self, data)\n--\n\nValidates a JSON document text.")
                .finish());

    reg.add(Class<ValidationModuleClass>("QELTValidationModule", "Ready-made validation checks.")
                .static_method<&check_email>("validate_email(value)\n--\n\nChecks an e-mail address.")
                .static_method<&check_username>("validate_username(value)\n--\n\nChecks a user name.")
                .static_method<&check_password>("validate_password(value)\n--\n\nChecks a password.")
                .static_method<&check_url>("validate_url(value)\n--\n\nChecks a URL.")
                .static_method<&check_ip>("validate_ip(value)\n--\n\nChecks an IPv4 address.")
                .static_method<&check_not_empty>(
                    "validate_not_empty(field_name, value)\n--\n\nChecks that a value is not blank.")
                .static_method<&check_length>(
                    "validate_length(field_name, value, min, max)\n--\n\nChecks a value's length in bytes.")
                .finish());
}

}  // namespace

QELT_PY_AREA(validation, 150, define);

}  // namespace qelt::py
