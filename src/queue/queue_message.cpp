#include "queue/queue_message.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/numeric.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace qelt {

QELTQueueMessage QELTQueueMessage::create(std::string payload) {
    QELTQueueMessage m;
    m.id = new_uuid_v4();
    m.payload = std::move(payload);
    m.timestamp = Clock::now();
    return m;
}

// ---------------------------------------------------------------- writer

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

}  // namespace

bool append_message_json(std::string& out, const QELTQueueMessage& m, std::string& error) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(m.timestamp.time_since_epoch()).count();
    if (since < 0) {
        error = "SystemTime must be later than UNIX_EPOCH";
        return false;
    }
    out.reserve(out.size() + 160 + m.payload.size() * 4);
    out += "{\"id\":";
    append_json_string(out, m.id);
    out += ",\"payload\":[";
    for (std::size_t i = 0; i < m.payload.size(); ++i) {
        if (i) out += ',';
        append_uint(out, static_cast<unsigned char>(m.payload[i]));
    }
    out += "],\"headers\":{";
    bool first = true;
    for (const auto& [k, v] : m.headers) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json_string(out, v);
    }
    out += "},\"timestamp\":{\"secs_since_epoch\":";
    append_uint(out, static_cast<std::uint64_t>(since / kNanosPerSec));
    out += ",\"nanos_since_epoch\":";
    append_uint(out, static_cast<std::uint64_t>(since % kNanosPerSec));
    out += "},\"retry_count\":";
    append_uint(out, m.retry_count);
    out += ",\"max_retries\":";
    append_uint(out, m.max_retries);
    out += '}';
    return true;
}

QELTResult<std::string> message_to_json(const QELTQueueMessage& message) {
    std::string out, error;
    if (!append_message_json(out, message, error)) return QELTError::serde(error);
    return out;
}

// ---------------------------------------------------------------- reader

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 6> kFields = {"id",        "payload",     "headers",
                                                     "timestamp", "retry_count", "max_retries"};
constexpr int kUnknownField = -1;

// What the next value must be.
enum class Expect { Message, Id, Payload, Byte, Headers, HeaderValue, Timestamp, Secs, Nanos, U32, Skip, TooLong };

// A streaming reader: values go straight into the message, unknown members
// are skipped without being built, and nesting is counted on the way in.
class MessageSax {
public:
    explicit MessageSax(QELTQueueMessage& out) : msg_(out) {}

    bool null() { return scalar_mismatch("null"); }
    bool boolean(bool v) { return scalar_mismatch(v ? "boolean `true`" : "boolean `false`"); }
    bool number_integer(json::number_integer_t v) {
        if (skip_depth_) return true;
        const Expect e = expect();
        if (e == Expect::Skip) return value_done();
        // Only negative numbers arrive here; every integer field is unsigned.
        if (e == Expect::Byte || e == Expect::Secs || e == Expect::Nanos || e == Expect::U32)
            return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + expect_text(e));
        return scalar_mismatch("integer `" + std::to_string(v) + "`");
    }
    bool number_unsigned(json::number_unsigned_t v) {
        if (skip_depth_) return true;
        const Expect e = expect();
        switch (e) {
            case Expect::Skip:
                return value_done();
            case Expect::Byte:
                if (v > 255) return out_of_range(v, e);
                msg_.payload.push_back(static_cast<char>(v));
                return value_done();
            case Expect::Secs:
                secs_ = v;
                return value_done();
            case Expect::Nanos:
                if (v > std::numeric_limits<std::uint32_t>::max()) return out_of_range(v, e);
                nanos_ = static_cast<std::uint32_t>(v);
                return value_done();
            case Expect::U32:
                if (v > std::numeric_limits<std::uint32_t>::max()) return out_of_range(v, e);
                (current_field() == 4 ? msg_.retry_count : msg_.max_retries) = static_cast<std::uint32_t>(v);
                return value_done();
            default:
                return scalar_mismatch("integer `" + std::to_string(v) + "`");
        }
    }
    bool number_float(json::number_float_t, const json::string_t& text) {
        return scalar_mismatch("floating point `" + text + "`");
    }
    bool string(json::string_t& v) {
        if (skip_depth_) return true;
        const Expect e = expect();
        switch (e) {
            case Expect::Skip:
                return value_done();
            case Expect::Id:
                msg_.id = std::move(v);
                return value_done();
            case Expect::HeaderValue:
                // A repeated header key: the later value wins.
                msg_.headers.insert_or_assign(std::move(header_key_), std::move(v));
                return value_done();
            default:
                return scalar_mismatch("string " + debug_quote(v));
        }
    }
    bool binary(json::binary_t&) { return scalar_mismatch("byte array"); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (skip_depth_) return true;
        Frame& f = frames_.back();
        switch (f.kind) {
            case Kind::MsgObj: {
                field_ = kUnknownField;
                for (int i = 0; i < 6; ++i)
                    if (k == kFields[static_cast<std::size_t>(i)]) field_ = i;
                if (field_ == kUnknownField) return true;
                if (seen_ & (1u << field_)) return fail("duplicate field `" + k + "`");
                seen_ |= 1u << field_;
                return true;
            }
            case Kind::Headers:
                header_key_ = std::move(k);
                return true;
            case Kind::TsObj: {
                if (k == "secs_since_epoch")
                    ts_field_ = 0;
                else if (k == "nanos_since_epoch")
                    ts_field_ = 1;
                else
                    return fail("unknown field `" + k + "`, expected `secs_since_epoch` or `nanos_since_epoch`");
                if (ts_seen_ & (1u << ts_field_)) return fail("duplicate field `" + k + "`");
                ts_seen_ |= 1u << ts_field_;
                return true;
            }
            default:
                return true;  // keys only occur in objects
        }
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 3: ..."
        if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
        return fail(std::string(what));
    }

    bool done() const { return done_; }
    const std::string& error() const { return error_; }
    std::chrono::system_clock::time_point timestamp() const { return timestamp_; }

private:
    enum class Kind { MsgObj, MsgArr, Payload, Headers, TsObj, TsArr };
    struct Frame {
        Kind kind;
        int index;  // elements seen so far, for the array forms
    };

    static std::string expect_text(Expect e) {
        switch (e) {
            case Expect::Message:
                return "struct QELTQueueMessage";
            case Expect::Id:
                return "a string";
            case Expect::Payload:
                return "a sequence";
            case Expect::Byte:
                return "u8";
            case Expect::Headers:
                return "a map";
            case Expect::HeaderValue:
                return "a string";
            case Expect::Timestamp:
                return "struct SystemTime";
            case Expect::Secs:
                return "u64";
            case Expect::Nanos:
                return "u32";
            case Expect::U32:
                return "u32";
            default:
                return "a value";
        }
    }

    static Expect field_expect(int field) {
        switch (field) {
            case 0:
                return Expect::Id;
            case 1:
                return Expect::Payload;
            case 2:
                return Expect::Headers;
            case 3:
                return Expect::Timestamp;
            case 4:
            case 5:
                return Expect::U32;
            default:
                return Expect::Skip;
        }
    }

    // The message member the next value belongs to, in either form.
    int current_field() const {
        if (frames_.empty()) return kUnknownField;
        const Frame& f = frames_.back();
        return f.kind == Kind::MsgArr ? f.index : f.kind == Kind::MsgObj ? field_ : kUnknownField;
    }

    Expect expect() const {
        if (frames_.empty()) return Expect::Message;
        const Frame& f = frames_.back();
        switch (f.kind) {
            case Kind::MsgObj:
                return field_expect(field_);
            case Kind::MsgArr:
                return f.index < 6 ? field_expect(f.index) : Expect::TooLong;
            case Kind::Payload:
                return Expect::Byte;
            case Kind::Headers:
                return Expect::HeaderValue;
            case Kind::TsObj:
                return ts_field_ == 0 ? Expect::Secs : Expect::Nanos;
            case Kind::TsArr:
                return f.index == 0 ? Expect::Secs : f.index == 1 ? Expect::Nanos : Expect::TooLong;
        }
        return Expect::Skip;
    }

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool scalar_mismatch(const std::string& what) {
        if (skip_depth_) return true;
        const Expect e = expect();
        if (e == Expect::Skip) return value_done();
        if (e == Expect::TooLong) return fail("trailing characters");
        return fail("invalid type: " + what + ", expected " + expect_text(e));
    }

    bool out_of_range(std::uint64_t v, Expect e) {
        return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + expect_text(e));
    }

    bool open(bool object) {
        if (++depth_ > kQueueMessageMaxDepth) return fail("recursion limit exceeded");
        if (skip_depth_) {
            ++skip_depth_;
            return true;
        }
        const Expect e = expect();
        switch (e) {
            case Expect::Skip:
                skip_depth_ = 1;
                return true;
            case Expect::TooLong:
                return fail("trailing characters");
            case Expect::Message:
                frames_.push_back({object ? Kind::MsgObj : Kind::MsgArr, 0});
                return true;
            case Expect::Payload:
                if (object) break;
                frames_.push_back({Kind::Payload, 0});
                return true;
            case Expect::Headers:
                if (!object) break;
                frames_.push_back({Kind::Headers, 0});
                return true;
            case Expect::Timestamp:
                ts_seen_ = 0;
                frames_.push_back({object ? Kind::TsObj : Kind::TsArr, 0});
                return true;
            default:
                break;
        }
        return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " + expect_text(e));
    }

    bool close() {
        --depth_;
        if (skip_depth_) {
            if (--skip_depth_ == 0) return value_done();
            return true;
        }
        const Frame f = frames_.back();
        frames_.pop_back();
        switch (f.kind) {
            case Kind::MsgObj:
                for (int i = 0; i < 6; ++i)
                    if (!(seen_ & (1u << i)))
                        return fail("missing field `" + std::string(kFields[static_cast<std::size_t>(i)]) + "`");
                break;
            case Kind::MsgArr:
                if (f.index < 6)
                    return fail("invalid length " + std::to_string(f.index) +
                                ", expected struct QELTQueueMessage with 6 elements");
                break;
            case Kind::TsObj:
                if (!(ts_seen_ & 1u)) return fail("missing field `secs_since_epoch`");
                if (!(ts_seen_ & 2u)) return fail("missing field `nanos_since_epoch`");
                if (!finish_timestamp()) return false;
                break;
            case Kind::TsArr:
                if (f.index < 2)
                    return fail("invalid length " + std::to_string(f.index) +
                                ", expected struct SystemTime with 2 elements");
                if (!finish_timestamp()) return false;
                break;
            default:
                break;
        }
        return value_done();
    }

    // Whole seconds of carry from the nanoseconds, then the clock's range.
    bool finish_timestamp() {
        const std::uint64_t carry = nanos_ / kNanosPerSec;
        const std::uint64_t nanos = nanos_ % kNanosPerSec;
        if (secs_ > std::numeric_limits<std::uint64_t>::max() - carry)
            return fail("overflow deserializing SystemTime epoch offset");
        const std::uint64_t secs = secs_ + carry;
        constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (secs > (kMax - nanos) / kNanosPerSec) return fail("overflow deserializing SystemTime");
        const auto total = static_cast<std::int64_t>(secs * kNanosPerSec + nanos);
        timestamp_ = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(total)));
        return true;
    }

    bool value_done() {
        if (frames_.empty()) {
            done_ = true;
            return true;
        }
        Frame& f = frames_.back();
        if (f.kind == Kind::MsgArr || f.kind == Kind::TsArr) ++f.index;
        if (f.kind == Kind::MsgObj) field_ = kUnknownField;
        return true;
    }

    QELTQueueMessage& msg_;
    std::vector<Frame> frames_;
    int depth_ = 0;
    int skip_depth_ = 0;         // > 0 while inside a skipped value
    int field_ = kUnknownField;  // member the next value of the object form belongs to
    unsigned seen_ = 0;          // members of the object form met so far
    int ts_field_ = 0;
    unsigned ts_seen_ = 0;
    std::uint64_t secs_ = 0;
    std::uint64_t nanos_ = 0;
    std::string header_key_;
    std::chrono::system_clock::time_point timestamp_{};
    bool done_ = false;
    std::string error_;
};

}  // namespace

QELTResult<QELTQueueMessage> message_from_json(std::string_view text) {
    if (auto fault = json_input_fault(text); !fault.empty()) return QELTError::serde(std::move(fault));
    QELTQueueMessage msg;
    MessageSax sax(msg);
    bool ok = false;
    try {
        const CLocaleScope numbers_in_c;  // the library reads numbers in the process locale
        ok = json::sax_parse(text, &sax, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return QELTError::serde(e.what());
    }
    if (!ok || !sax.done()) return QELTError::serde(sax.error().empty() ? "invalid JSON" : sax.error());
    msg.timestamp = sax.timestamp();
    return msg;
}

}  // namespace qelt
