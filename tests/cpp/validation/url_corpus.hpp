// Inputs for comparing the URL checker with a reference URL parser.
#pragma once

#include <string>
#include <vector>

namespace qelt::testing {

// IDNA, IPv4 numeric forms, IPv6, opaque hosts, ports, credentials, file
// URLs, white space and controls: several hundred texts, each valid UTF-8.
std::vector<std::string> url_corpus();

}  // namespace qelt::testing
