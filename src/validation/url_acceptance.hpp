// Whether a text is an absolute URL (no base URL).
#pragma once

#include <string_view>

namespace qelt {

// Accepts a text with a scheme; a special scheme other than "file" also
// needs a non-empty host. C0 controls and spaces at both ends, and tabs and
// line breaks anywhere, are removed first.
//
// Interim check: it decides only the scheme and the empty-host case; the
// full URL grammar (hosts, ports, percent-encoding) is not examined yet.
bool url_is_acceptable(std::string_view text);

}  // namespace qelt
