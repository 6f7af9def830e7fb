#include "validation/url_acceptance.hpp"

#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "fs/path_text.hpp"
#include "validation/url_host.hpp"

namespace qelt {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Where the authority (or a file URL's host) ends.
std::size_t authority_end(std::string_view rest, bool special) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' && rest[end] != '#') ++end;
    return end;
}

// Credentials, host and port, up to the first path, query or fragment
// delimiter.
bool authority_is_acceptable(std::string_view rest, bool special) {
    const std::string_view authority = rest.substr(0, authority_end(rest, special));
    std::string_view host_port = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        host_port = authority.substr(at + 1);
        if (host_port.empty()) return false;  // credentials with no host
    }
    // The port starts at the first colon outside brackets.
    bool inside_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < host_port.size() && colon == std::string_view::npos; ++i) {
        if (host_port[i] == '[') inside_brackets = true;
        if (host_port[i] == ']') inside_brackets = false;
        if (host_port[i] == ':' && !inside_brackets) colon = i;
    }
    if (colon == std::string_view::npos) {
        if (special && host_port.empty()) return false;
        return url_host_is_acceptable(host_port, special);
    }
    const std::string_view host = host_port.substr(0, colon);
    if (host.empty() || !url_host_is_acceptable(host, special)) return false;
    std::uint32_t port = 0;
    for (const char c : host_port.substr(colon + 1)) {
        if (!is_digit(c)) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return false;
    }
    return true;
}

// A file URL fails only on the host between "//" and the path.
bool file_rest_is_acceptable(std::string_view rest) {
    if (rest.empty() || !is_slash(rest[0], true)) return true;
    rest.remove_prefix(1);
    if (rest.empty() || !is_slash(rest[0], true)) return true;
    rest.remove_prefix(1);
    const std::string_view host = rest.substr(0, authority_end(rest, true));
    // Empty, or a drive letter such as "C:" or "C|", which is read as the path.
    if (host.empty() || (host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|'))) return true;
    return url_host_is_acceptable(host, true);
}

}  // namespace

bool url_is_acceptable(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (input.empty() || !is_alpha(input[0])) return false;
    std::size_t i = 1;
    while (i < input.size() &&
           (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return false;
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += ascii_lower(input[k]);
    const std::string_view rest = std::string_view(input).substr(i + 1);

    if (scheme == "file") return file_rest_is_acceptable(rest);
    if (is_special_scheme(scheme)) {
        // Any run of slashes (either kind) may precede the authority.
        std::size_t j = 0;
        while (j < rest.size() && is_slash(rest[j], true)) ++j;
        return authority_is_acceptable(rest.substr(j), true);
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') return authority_is_acceptable(rest.substr(2), false);
    return true;  // a path, or an opaque path such as "mailto:x"
}

}  // namespace qelt
