#include "validation/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace qelt {
namespace {

using json = nlohmann::json;

class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(json& root) {
        std::vector<json*> stack;  // open containers, innermost last
        std::string key;
        json* slot = &root;
        while (true) {
            // A value goes into `slot`.
            skip_ws();
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (stack.size() + 1 > kMaxJsonDepth) return false;
                ++p_;
                *slot = c == '{' ? json::object() : json::array();
                skip_ws();
                if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    stack.push_back(slot);
                    if (!(slot = next_slot(*stack.back(), key))) return false;
                    continue;
                }
            } else if (!scalar(*slot)) {
                return false;
            }
            // The value is complete: close containers or move to the next member.
            while (true) {
                if (stack.empty()) {
                    skip_ws();
                    return p_ == end_;
                }
                json& top = *stack.back();
                skip_ws();
                if (p_ == end_) return false;
                if (*p_ == ',') {
                    ++p_;
                    if (!(slot = next_slot(top, key))) return false;
                    break;
                }
                if (*p_ != (top.is_object() ? '}' : ']')) return false;
                ++p_;
                stack.pop_back();
            }
        }
    }

private:
    // The place of the next element of `container`; for an object, reads
    // the member name and the colon first.
    json* next_slot(json& container, std::string& key) {
        if (container.is_array()) {
            container.get_ref<json::array_t&>().emplace_back();
            return &container.get_ref<json::array_t&>().back();
        }
        skip_ws();
        if (p_ == end_ || *p_ != '"') return nullptr;
        ++p_;
        key.clear();
        if (!string_body(key)) return nullptr;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return nullptr;
        ++p_;
        json& member = container.get_ref<json::object_t&>()[key];
        member = nullptr;  // a later duplicate replaces the earlier value
        return &member;
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool scalar(json& out) {
        switch (*p_) {
            case '"': {
                ++p_;
                std::string s;
                if (!string_body(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default:
                return number(out);
        }
    }

    bool hex4(std::uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = *p_++;
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // After the opening quote, up to and including the closing one.
    bool string_body(std::string& out) {
        while (true) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            out.append(run, p_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone trailing surrogate
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(json& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        const char* int_end = p_;
        bool is_float = false;
        bool negative_exponent = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
            is_float = true;
        }
        if (!is_float) {
            std::uint64_t magnitude = 0;
            const char* digits = negative ? start + 1 : start;
            auto [ptr, ec] = std::from_chars(digits, int_end, magnitude);
            if (ec == std::errc() && ptr == int_end) {
                if (!negative || magnitude == 0) {
                    out = magnitude;
                    return true;
                }
                constexpr std::uint64_t kMin = static_cast<std::uint64_t>(INT64_MAX) + 1;
                if (magnitude <= kMin) {
                    out = magnitude == kMin ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
                    return true;
                }
            }
            // Too large for 64 bits: a double.
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p_, d);
        if (ptr != p_) return false;
        if (ec == std::errc::result_out_of_range) {
            if (!negative_exponent) return false;  // beyond the range of a double
            d = negative ? -0.0 : 0.0;             // too small: rounds to zero
        } else if (ec != std::errc()) {
            return false;
        }
        out = d;
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

json read_json_text(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return nullptr;
    if (!is_valid_utf8(text)) return nullptr;
    json root;
    if (!Reader(text).read(root)) return nullptr;
    return root;
}

}  // namespace qelt
