// Host acceptance for the URL checker: the host text of an authority, as
// the WHATWG URL parser reads it.
#pragma once

#include <string_view>

namespace qelt {

// Whether `host` (the bytes between the credentials and the port, never
// empty for a special scheme) parses as a URL host.
//
// A host in brackets must be an IPv6 address. For a special scheme the rest
// is percent-decoded, mapped through IDNA (UTS #46, non-transitional, with
// the bidi and joiner checks and without the hyphen, STD3 and DNS-length
// checks), must not contain a forbidden domain code point and, when its last
// label is a number, must be an IPv4 address (decimal, octal or hex parts).
// For other schemes it is an opaque host: anything but a forbidden host code
// point. A label that needs Punycode may hold at most 1,000 code points (the
// IDNA library's bound; DNS labels are far shorter), which keeps the time
// linear in the length of `host`.
bool url_host_is_acceptable(std::string_view host, bool special);

}  // namespace qelt
