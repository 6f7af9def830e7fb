#include "protocol/protocol_types.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "core/text.hpp"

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

// A JSON string of well-formed UTF-8; ill-formed text (truncated, overlong,
// a surrogate, above U+10FFFF) is refused with the offending byte, never
// repaired, since the frame must carry exactly what it was given.
bool put_string(std::string& out, std::string_view s, std::string& error) {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (decode_utf8(s, i) == kInvalidUtf8) {
            const auto c = static_cast<unsigned char>(s[at]);
            error = "invalid UTF-8 byte at index " + std::to_string(at) + ": 0x" + hex[c >> 4] + hex[c & 15];
            return false;
        }
    }
    append_json_string(out, s);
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
