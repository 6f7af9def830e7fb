#include "validation/schema_validator.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "validation/json_text.hpp"
#include "validation/unicode_pattern.hpp"

namespace qelt {

using json = nlohmann::json;

// The schema's text read once, with its six keywords picked out. The
// pointers refer into `value`, which never changes after construction.
struct QELTSchemaValidator::Schema {
    json value;
    const std::string* type = nullptr;
    const json::array_t* required = nullptr;
    std::optional<std::uint64_t> min_length;
    std::optional<std::uint64_t> max_length;
    // A pattern that does not compile is left out; the schema is immutable,
    // so compiling it once gives the same verdicts as compiling it per call.
    std::optional<UnicodePattern> pattern;
    const json::array_t* enum_values = nullptr;
};

namespace {

// Same kind and equal contents; numbers of different kinds (1 and 1.0,
// or an unsigned and a signed integer) are not equal.
bool same_value(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case json::value_t::number_integer:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        case json::value_t::number_unsigned:
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case json::value_t::number_float:
            return a.get<double>() == b.get<double>();
        case json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_value(a[i], b[i])) return false;
            return true;
        }
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !same_value(it.value(), *other)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

bool type_matches(std::string_view type, const json& v) {
    if (type == "string") return v.is_string();
    if (type == "number") return v.is_number();
    if (type == "integer")
        return v.type() == json::value_t::number_integer ||
               (v.type() == json::value_t::number_unsigned &&
                v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    if (type == "boolean") return v.is_boolean();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    return true;  // "null" and unknown names are not tested
}

// A length limit: a non-negative integer number, never a float.
std::optional<std::uint64_t> length_limit(const json& schema, const char* key) {
    auto it = schema.find(key);
    if (it == schema.end()) return std::nullopt;
    if (it->type() == json::value_t::number_unsigned) return it->get<std::uint64_t>();
    if (it->type() == json::value_t::number_integer && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

QELTSchemaValidator::QELTSchemaValidator(std::string_view schema_text) {
    auto schema = std::make_shared<Schema>();
    schema->value = read_json_text(schema_text);
    const json& root = schema->value;
    if (root.is_object()) {
        if (auto it = root.find("type"); it != root.end() && it->is_string())
            schema->type = &it->get_ref<const std::string&>();
        if (auto it = root.find("required"); it != root.end() && it->is_array())
            schema->required = &it->get_ref<const json::array_t&>();
        schema->min_length = length_limit(root, "minLength");
        schema->max_length = length_limit(root, "maxLength");
        if (auto it = root.find("pattern"); it != root.end() && it->is_string())
            schema->pattern = UnicodePattern::compile(it->get_ref<const std::string&>());
        if (auto it = root.find("enum"); it != root.end() && it->is_array())
            schema->enum_values = &it->get_ref<const json::array_t&>();
    }
    schema_ = std::move(schema);
}

QELTValidationResult QELTSchemaValidator::validate_json(std::string_view data) const {
    const Schema& schema = *schema_;
    const json value = read_json_text(data);
    QELTValidationResult result = QELTValidationResult::success();

    if (schema.type && !type_matches(*schema.type, value)) {
        result.add_error(QELTValidationError(
            "root", "Expected " + *schema.type + ", got " + value.dump(-1, ' ', false, json::error_handler_t::replace),
            "TYPE_MISMATCH"));
    }

    if (schema.required && value.is_object()) {
        for (const auto& name : *schema.required) {
            if (!name.is_string()) continue;
            const auto& key = name.get_ref<const std::string&>();
            if (!value.contains(key)) result.add_error(QELTValidationError(key, "Field is required", "REQUIRED"));
        }
    }

    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (schema.min_length && text.size() < *schema.min_length)
            result.add_error(QELTValidationError(
                "root", "String must be at least " + std::to_string(*schema.min_length) + " characters", "MIN_LENGTH"));
        if (schema.max_length && text.size() > *schema.max_length)
            result.add_error(QELTValidationError(
                "root", "String must be at most " + std::to_string(*schema.max_length) + " characters", "MAX_LENGTH"));
        if (schema.pattern && !schema.pattern->search(text))
            result.add_error(QELTValidationError("root", "String does not match required pattern", "PATTERN"));
    }

    if (schema.enum_values) {
        bool found = false;
        for (const auto& allowed : *schema.enum_values) {
            if (same_value(allowed, value)) {
                found = true;
                break;
            }
        }
        if (!found) result.add_error(QELTValidationError("root", "Value must be one of the allowed values", "ENUM"));
    }

    return result;
}

}  // namespace qelt
