// Checks a JSON document against six root keywords of JSON Schema: "type",
// "required", "minLength", "maxLength", "pattern" and "enum". Only the root
// of the schema is read and only the root of the document is examined.
#pragma once

#include <memory>
#include <string_view>

#include "validation/validation_result.hpp"

namespace qelt {

class QELTSchemaValidator {
public:
    // Text that is not JSON gives the null schema, which accepts everything.
    explicit QELTSchemaValidator(std::string_view schema_text);

    // A document text that is not JSON is validated as null. Every keyword
    // step runs, in the order above; findings stand in that order. A
    // "pattern" that is not a valid expression is skipped; one that is valid
    // but past the bounds of unicode_pattern.hpp fails every string, with a
    // finding that says the pattern could not be checked and which bound it
    // passed.
    QELTValidationResult validate_json(std::string_view data) const;

    struct Schema;

private:
    std::shared_ptr<const Schema> schema_;
};

}  // namespace qelt
