#include "validation/url_acceptance.hpp"

#include <string>

namespace qelt {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

bool url_is_acceptable(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (input.empty() || !is_alpha(input[0])) return false;
    std::size_t i = 1;
    while (i < input.size() &&
           (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return false;
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += lower(input[k]);

    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (!special) return true;  // "file" and every non-special scheme

    // Special schemes: slashes (either kind) before the authority are optional.
    std::size_t j = i + 1;
    while (j < input.size() && (input[j] == '/' || input[j] == '\\')) ++j;
    std::size_t end = j;
    while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#')
        ++end;
    std::string_view authority(input.data() + j, end - j);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        return close > 1;
    }
    if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    return !host.empty();
}

}  // namespace qelt
