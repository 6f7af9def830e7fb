#include "protocol/protocol_types.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace qelt {

std::string_view frame_type_name(QELTFrameType type) {
    switch (type) {
        case QELTFrameType::Data:
            return "Data";
        case QELTFrameType::Control:
            return "Control";
        case QELTFrameType::Heartbeat:
            return "Heartbeat";
        case QELTFrameType::Ack:
            return "Ack";
        case QELTFrameType::Error:
            return "Error";
    }
    return "Data";
}

namespace {

// "N," for every byte value, so a payload is written with one copy of four
// bytes per element (the final comma is overwritten by the closing bracket).
struct ByteTexts {
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> size{};
    ByteTexts() {
        for (int v = 0; v < 256; ++v) {
            char buf[4] = {};
            auto end = std::to_chars(buf, buf + 3, v).ptr;
            *end++ = ',';
            std::memcpy(text[v].data(), buf, 4);
            size[v] = static_cast<std::uint8_t>(end - buf);
        }
    }
};

const ByteTexts& byte_texts() {
    static const ByteTexts t;
    return t;
}

void put_uint(std::string& out, std::uint64_t v) {
    char buf[20];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

void put_bytes(std::string& out, std::string_view bytes) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    const ByteTexts& t = byte_texts();
    const std::size_t start = out.size();
    // One byte needs at most four characters ("255,"); the opening bracket
    // takes the place of the comma the last element does not keep.
    out.resize(start + 1 + 4 * bytes.size());
    char* p = out.data() + start;
    *p++ = '[';
    for (unsigned char c : bytes) {
        std::memcpy(p, t.text[c].data(), 4);
        p += t.size[c];
    }
    p[-1] = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid
// (truncated, overlong, a surrogate, above U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

bool put_string(std::string& out, std::string_view s, std::string& error) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                error = "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + hex[c >> 4] + hex[c & 15];
                return false;
            }
            i += n;
            continue;
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(esc, 6);
            }
        }
        run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
    return true;
}

}  // namespace

bool encode_frame_json(const QELTFrame& frame, std::string& out, std::string& error) {
    const QELTFrameHeader& h = frame.header;
    out.clear();
    out.reserve(160 + 4 * frame.payload.size() + frame.source_id.size() + frame.target_id.size());
    out += R"({"header":{"frame_type":")";
    out += frame_type_name(h.frame_type);
    out += R"(","sequence_number":)";
    put_uint(out, h.sequence_number);
    out += R"(,"length":)";
    put_uint(out, h.length);
    out += R"(,"timestamp":)";
    put_uint(out, h.timestamp);
    out += R"(,"flags":)";
    put_uint(out, h.flags);
    out += R"(},"payload":)";
    put_bytes(out, frame.payload);
    out += R"(,"source_id":)";
    if (!put_string(out, frame.source_id, error)) return false;
    out += R"(,"target_id":)";
    if (!put_string(out, frame.target_id, error)) return false;
    out += '}';
    return true;
}

bool encode_response_json(const QELTProtocolResponse& r, std::string& out, std::string& error) {
    out.clear();
    out.reserve(96 + 4 * r.response_data.size() + r.target_id.size());
    out += r.success ? R"({"success":true,"sequence_number":)" : R"({"success":false,"sequence_number":)";
    put_uint(out, r.sequence_number);
    out += R"(,"target_id":)";
    if (!put_string(out, r.target_id, error)) return false;
    out += R"(,"response_data":)";
    put_bytes(out, r.response_data);
    out += R"(,"timestamp":)";
    put_uint(out, r.timestamp);
    out += '}';
    return true;
}

}  // namespace qelt
