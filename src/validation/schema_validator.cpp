#include "validation/schema_validator.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "validation/unicode_pattern.hpp"

namespace qelt {

using json = nlohmann::json;

struct QELTSchemaValidator::Schema {
    json value;
};

namespace {

constexpr std::size_t kMaxDepth = 128;

// Deeper nesting than the cap, found without recursion and without parsing.
// Brackets inside strings do not count; for any text the parser accepts the
// count is exact.
bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The JSON value of `text`, or null when the text is not JSON (RFC 8259,
// nothing after the value, at most 128 levels). A byte-order mark is not
// JSON text here.
json read_json(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return nullptr;
    if (nested_too_deep(text)) return nullptr;
    json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return nullptr;
    return value;
}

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

QELTSchemaValidator::QELTSchemaValidator(std::string_view schema_text)
    : schema_(std::make_shared<const Schema>(Schema{read_json(schema_text)})) {}

QELTValidationResult QELTSchemaValidator::validate_json(std::string_view data) const {
    const json value = read_json(data);
    QELTValidationResult result = QELTValidationResult::success();
    const json& schema = schema_->value;
    if (!schema.is_object()) return result;

    if (auto it = schema.find("type"); it != schema.end() && it->is_string()) {
        const auto& type = it->get_ref<const std::string&>();
        if (!type_matches(type, value))
            result.add_error(QELTValidationError(
                "root", "Expected " + type + ", got " + value.dump(-1, ' ', false, json::error_handler_t::replace),
                "TYPE_MISMATCH"));
    }

    if (auto it = schema.find("required"); it != schema.end() && it->is_array() && value.is_object()) {
        for (const auto& name : *it) {
            if (!name.is_string()) continue;
            const auto& key = name.get_ref<const std::string&>();
            if (!value.contains(key)) result.add_error(QELTValidationError(key, "Field is required", "REQUIRED"));
        }
    }

    if (auto limit = length_limit(schema, "minLength"); limit && value.is_string()) {
        if (value.get_ref<const std::string&>().size() < *limit)
            result.add_error(QELTValidationError(
                "root", "String must be at least " + std::to_string(*limit) + " characters", "MIN_LENGTH"));
    }

    if (auto limit = length_limit(schema, "maxLength"); limit && value.is_string()) {
        if (value.get_ref<const std::string&>().size() > *limit)
            result.add_error(QELTValidationError(
                "root", "String must be at most " + std::to_string(*limit) + " characters", "MAX_LENGTH"));
    }

    if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
        if (auto re = UnicodePattern::compile(it->get_ref<const std::string&>()); re && value.is_string()) {
            if (!re->search(value.get_ref<const std::string&>()))
                result.add_error(QELTValidationError("root", "String does not match required pattern", "PATTERN"));
        }
    }

    if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
        bool found = false;
        for (const auto& allowed : *it) {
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
