// Whether a text is an absolute URL (no base URL).
#pragma once

#include <string_view>

namespace qelt {

// Accepts what the WHATWG URL parser accepts with no base URL: C0 controls
// and spaces at both ends are stripped and tabs and line breaks removed
// anywhere; then a scheme is required, a special scheme (http, https, ws,
// wss, ftp) needs a valid non-empty host, a port is at most 65535, and the
// host of an authority (and of a file URL) must parse (see url_host.hpp).
// Paths, queries and fragments never make a URL fail. Bytes that are not
// well-formed UTF-8 are not text and fail.
//
// One forward pass over the input plus one pass over the host: time is
// linear in the length of the text, with no recursion.
bool url_is_acceptable(std::string_view text);

}  // namespace qelt
