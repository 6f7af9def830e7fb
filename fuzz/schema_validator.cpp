// The schema reader and validator: the input is a schema text and a document
// text split at the first NUL byte (a document alone when there is none).
// Whatever the two hold, validation gives a result that agrees with itself.
#include "validation/schema_validator.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view schema = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
    const std::string_view document = cut == std::string_view::npos ? input : input.substr(cut + 1);

    const qelt::QELTSchemaValidator validator(schema);
    const qelt::QELTValidationResult result = validator.validate_json(document);
    if (result.is_valid != result.errors.empty()) std::abort();
    (void)result.to_string();
    return 0;
}
