// The strict JSON reader of the schema validator.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace qelt {

// The JSON value of `text` (RFC 8259: one value, white space around it,
// nothing else), or null when the text is not JSON. Nesting deeper than
// 128 levels, a byte-order mark, invalid UTF-8, lone surrogate escapes and
// numbers beyond the range of a double are not JSON here. A later duplicate
// key replaces an earlier one. Integers become unsigned 64-bit values when
// non-negative, signed ones when negative, and doubles when they fit
// neither; numbers with a fraction or an exponent are doubles.
//
// Iterative, so no input can exhaust the stack.
nlohmann::json read_json_text(std::string_view text);

inline constexpr std::size_t kMaxJsonDepth = 128;

}  // namespace qelt
