#include "validation/schema_validator.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/seeded_hash.hpp"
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
    // The distinct string names of "required", and where each stands in
    // that list (a hash only when there are many of them).
    std::vector<std::string_view> required_names;
    QELTSeededViewMap<std::size_t> required_slots;
    std::optional<std::uint64_t> min_length;
    std::optional<std::uint64_t> max_length;
    // Compiled once: the schema is immutable, so compiling per call would
    // give the same verdicts. A pattern that is not a valid expression is
    // left out; a valid one too costly to build (unicode_pattern.hpp) fails
    // every string with this message, so no string passes a pattern nobody
    // checked, and the finding says it was not checked.
    std::optional<UnicodePattern> pattern;
    std::optional<std::string> pattern_unchecked;
    const json::array_t* enum_values = nullptr;
    // Whether "enum" holds an object or an array: only then is a document
    // whose root is one built as a whole.
    bool enum_has_object = false;
    bool enum_has_array = false;

    // The slot of a required name, or npos.
    std::size_t required_slot(std::string_view name) const {
        if (!required_slots.empty()) {
            auto it = required_slots.find(name);
            return it == required_slots.end() ? std::string_view::npos : it->second;
        }
        for (std::size_t i = 0; i < required_names.size(); ++i)
            if (required_names[i] == name) return i;
        return std::string_view::npos;
    }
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

using Token = JsonReader::Token;

// What validation needs of a document: the kind of its root, the root itself
// when it is not a container, and which required names its root object has.
// Nothing below the root is built; the whole value is read again only where
// a finding needs it.
struct Document {
    Token root = Token::Null;  // the root's first token: a container start or a scalar
    json scalar;               // the root when it is not a container
    std::vector<bool> present;

    bool is_object() const { return root == Token::ObjectStart; }
    bool is_array() const { return root == Token::ArrayStart; }
};

bool type_matches(std::string_view type, const Document& doc) {
    const json& v = doc.scalar;
    if (type == "string") return v.is_string();
    if (type == "number") return v.is_number();
    if (type == "integer")
        return v.type() == json::value_t::number_integer ||
               (v.type() == json::value_t::number_unsigned &&
                v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    if (type == "boolean") return v.is_boolean();
    if (type == "array") return doc.is_array();
    if (type == "object") return doc.is_object();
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

// Reads the root object's members, marking the required names it has.
bool read_members(JsonReader& reader, const QELTSchemaValidator::Schema& schema, Document& doc) {
    const bool wanted = !schema.required_names.empty();
    if (wanted) doc.present.assign(schema.required_names.size(), false);
    while (true) {
        const Token t = reader.next();
        if (t == Token::ObjectEnd) return true;
        if (t != Token::Key) return false;
        if (wanted) {
            if (auto slot = schema.required_slot(reader.string()); slot != std::string_view::npos)
                doc.present[slot] = true;
        }
        if (!reader.skip_value()) return false;
    }
}

}  // namespace

QELTSchemaValidator::QELTSchemaValidator(std::string_view schema_text) {
    auto schema = std::make_shared<Schema>();
    schema->value = read_json_text(schema_text);
    const json& root = schema->value;
    if (root.is_object()) {
        if (auto it = root.find("type"); it != root.end() && it->is_string())
            schema->type = &it->get_ref<const std::string&>();
        if (auto it = root.find("required"); it != root.end() && it->is_array()) {
            schema->required = &it->get_ref<const json::array_t&>();
            QELTSeededViewMap<std::size_t> slots;
            for (const auto& name : *schema->required) {
                if (!name.is_string()) continue;
                const std::string_view text = name.get_ref<const std::string&>();
                if (slots.try_emplace(text, schema->required_names.size()).second)
                    schema->required_names.push_back(text);
            }
            constexpr std::size_t kScanned = 8;  // fewer names are compared one by one
            if (schema->required_names.size() > kScanned) schema->required_slots = std::move(slots);
        }
        schema->min_length = length_limit(root, "minLength");
        schema->max_length = length_limit(root, "maxLength");
        if (auto it = root.find("pattern"); it != root.end() && it->is_string()) {
            auto built = UnicodePattern::build(it->get_ref<const std::string&>());
            if (auto* pattern = std::get_if<UnicodePattern>(&built)) {
                schema->pattern = std::move(*pattern);
            } else if (const auto refusal = std::get<UnicodePattern::Refusal>(built);
                       refusal != UnicodePattern::Refusal::Invalid) {
                schema->pattern_unchecked =
                    "Pattern could not be checked: too costly (" + UnicodePattern::refusal_reason(refusal) + ")";
            }
        }
        if (auto it = root.find("enum"); it != root.end() && it->is_array()) {
            schema->enum_values = &it->get_ref<const json::array_t&>();
            for (const auto& allowed : *schema->enum_values) {
                schema->enum_has_object = schema->enum_has_object || allowed.is_object();
                schema->enum_has_array = schema->enum_has_array || allowed.is_array();
            }
        }
    }
    schema_ = std::move(schema);
}

QELTValidationResult QELTSchemaValidator::validate_json(std::string_view data) const {
    const Schema& schema = *schema_;
    Document doc;
    JsonReader reader(data);
    doc.root = reader.next();
    bool ok = false;
    switch (doc.root) {
        case Token::ObjectStart:
            ok = read_members(reader, schema, doc);
            break;
        case Token::ArrayStart:
            ok = reader.skip_container();
            break;
        default:
            ok = build_json_value(reader, doc.root, doc.scalar);
            break;
    }
    if (!ok || reader.next() != Token::End) doc = Document{};  // not JSON: the value is null

    // The whole value, read only for a finding that shows it or an "enum"
    // that may hold it.
    std::optional<json> whole;
    auto whole_value = [&]() -> const json& {
        if (!doc.is_object() && !doc.is_array()) return doc.scalar;
        if (!whole) whole = read_json_text(data);
        return *whole;
    };

    QELTValidationResult result = QELTValidationResult::success();

    if (schema.type && !type_matches(*schema.type, doc)) {
        result.add_error(QELTValidationError(
            "root",
            "Expected " + *schema.type + ", got " + whole_value().dump(-1, ' ', false, json::error_handler_t::replace),
            "TYPE_MISMATCH"));
    }

    if (schema.required && doc.is_object()) {
        for (const auto& name : *schema.required) {
            if (!name.is_string()) continue;
            const auto& key = name.get_ref<const std::string&>();
            if (!doc.present[schema.required_slot(key)])
                result.add_error(QELTValidationError(key, "Field is required", "REQUIRED"));
        }
    }

    if (doc.scalar.is_string()) {
        const auto& text = doc.scalar.get_ref<const std::string&>();
        if (schema.min_length && text.size() < *schema.min_length)
            result.add_error(QELTValidationError(
                "root", "String must be at least " + std::to_string(*schema.min_length) + " characters", "MIN_LENGTH"));
        if (schema.max_length && text.size() > *schema.max_length)
            result.add_error(QELTValidationError(
                "root", "String must be at most " + std::to_string(*schema.max_length) + " characters", "MAX_LENGTH"));
        if (schema.pattern_unchecked)
            result.add_error(QELTValidationError("root", *schema.pattern_unchecked, "PATTERN"));
        else if (schema.pattern && !schema.pattern->search(text))
            result.add_error(QELTValidationError("root", "String does not match required pattern", "PATTERN"));
    }

    if (schema.enum_values) {
        // A container equals only a container of its kind.
        const bool comparable = doc.is_object()  ? schema.enum_has_object
                                : doc.is_array() ? schema.enum_has_array
                                                 : true;
        bool found = false;
        if (comparable) {
            const json& value = whole_value();
            for (const auto& allowed : *schema.enum_values) {
                if (same_value(allowed, value)) {
                    found = true;
                    break;
                }
            }
        }
        if (!found) result.add_error(QELTValidationError("root", "Value must be one of the allowed values", "ENUM"));
    }

    return result;
}

}  // namespace qelt
