// The JSON value of a text, as the schema validator holds it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/json_reader.hpp"

namespace qelt {

// The JSON value of `text` as the strict reader reads it (core/json_reader.hpp),
// or null when the text is not JSON. A later duplicate key replaces an earlier
// one. Integers become unsigned 64-bit values when non-negative, signed ones
// when negative, and doubles when they fit neither; numbers with a fraction or
// an exponent are doubles.
nlohmann::json read_json_text(std::string_view text);

}  // namespace qelt
