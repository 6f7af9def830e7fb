#include "queue/queue_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/decimal_locale.hpp"

namespace qelt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

Clock::time_point at(std::int64_t secs, std::int64_t nanos) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

QELTQueueMessage fixed_message() {
    QELTQueueMessage m;
    m.id = "0b9c5a1e-7d2f-4e3a-9b8c-1d2e3f405162";
    m.payload = std::string("\x00h\xff", 3);
    m.headers = {{"k\x01\"\\", "\xc3\xa9\n\t\x1f"}};
    m.timestamp = at(1700000000, 123456789);
    m.retry_count = 2;
    m.max_retries = 7;
    return m;
}

TEST(QueueMessage, CreateGivesFreshIdsAndDefaults) {
    const auto a = QELTQueueMessage::create("x");
    const auto b = QELTQueueMessage::create("x");
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.id[14], '4');
    EXPECT_TRUE(a.headers.empty());
    EXPECT_EQ(a.retry_count, 0u);
    EXPECT_EQ(a.max_retries, 3u);
    EXPECT_GT(a.timestamp.time_since_epoch().count(), 0);
}

TEST(QueueMessageJson, WriterBytesAreExact) {
    auto r = message_to_json(fixed_message());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r,
              "{\"id\":\"0b9c5a1e-7d2f-4e3a-9b8c-1d2e3f405162\",\"payload\":[0,104,255],"
              "\"headers\":{\"k\\u0001\\\"\\\\\":\"\xc3\xa9\\n\\t\\u001f\"},"
              "\"timestamp\":{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":123456789},"
              "\"retry_count\":2,\"max_retries\":7}");
}

TEST(QueueMessageJson, FreshMessageWritesEmptyFieldsAndReadsBackEqual) {
    auto m = QELTQueueMessage::create("");
    auto text = message_to_json(m);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"payload\":[],\"headers\":{}"), std::string::npos);
    EXPECT_NE(text->find("\"retry_count\":0,\"max_retries\":3}"), std::string::npos);

    m = fixed_message();
    m.headers["second"] = "2";
    auto back = message_from_json(message_to_json(m).value());
    ASSERT_TRUE(back.ok()) << back.error().fmt();
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->payload, m.payload);
    EXPECT_EQ(back->headers, m.headers);
    EXPECT_EQ(back->timestamp, m.timestamp);
    EXPECT_EQ(back->retry_count, m.retry_count);
    EXPECT_EQ(back->max_retries, m.max_retries);
}

TEST(QueueMessageJson, PayloadFromTextIsItsUtf8Bytes) {
    auto m = QELTQueueMessage::create("\xc3\xa9");  // "é"
    ASSERT_EQ(m.payload.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(m.payload[0]), 195);
    EXPECT_EQ(static_cast<unsigned char>(m.payload[1]), 169);
    EXPECT_NE(message_to_json(m)->find("\"payload\":[195,169]"), std::string::npos);
}

TEST(QueueMessageJson, WriterFailsBeforeTheEpoch) {
    auto m = fixed_message();
    m.timestamp = at(-1, 0);
    auto r = message_to_json(m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Serde);
    EXPECT_EQ(r.error().fmt().rfind("Serialization error: ", 0), 0u);
    m.timestamp = at(0, 0);
    EXPECT_TRUE(message_to_json(m).ok());
}

const std::string kId = "\"id\":\"i\"";
const std::string kPayload = "\"payload\":[1,2]";
const std::string kHeaders = "\"headers\":{\"a\":\"b\"}";
const std::string kTime = "\"timestamp\":{\"secs_since_epoch\":5,\"nanos_since_epoch\":6}";
const std::string kRetry = "\"retry_count\":1";
const std::string kMax = "\"max_retries\":2";

std::string object(const std::string& members) { return "{" + members + "}"; }
std::string all_but(const std::string& skip) {
    std::string out;
    for (const auto* m : {&kId, &kPayload, &kHeaders, &kTime, &kRetry, &kMax}) {
        if (*m == skip) continue;
        if (!out.empty()) out += ',';
        out += *m;
    }
    return out;
}
const std::string kFull = all_but("");

std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

struct ReadCase {
    const char* what;
    std::string input;
    const char* error;  // nullptr: must be read
};

TEST(QueueMessageJson, ReaderTable) {
    const std::vector<ReadCase> cases = {
        {"object form", object(kFull), nullptr},
        {"members in another order",
         object(kMax + "," + kTime + "," + kId + "," + kHeaders + "," + kRetry + "," + kPayload), nullptr},
        {"surrounding whitespace", " \n\t" + object(kFull) + "\r\n ", nullptr},
        {"array form, timestamp as array", "[\"i\",[1,2],{\"a\":\"b\"},[5,6],1,2]", nullptr},
        {"array form, timestamp as object",
         "[\"i\",[1,2],{\"a\":\"b\"},{\"nanos_since_epoch\":6,\"secs_since_epoch\":5},1,2]", nullptr},
        {"unknown members skipped",
         object("\"x\":{\"y\":[1,{\"z\":null}],\"id\":3}," + kFull + ",\"Id\":true,\"q\":1.5"), nullptr},
        {"repeated header key, later wins", object(all_but(kHeaders) + ",\"headers\":{\"a\":\"x\",\"a\":\"b\"}"),
         nullptr},
        {"repeated unknown key", object(kFull + ",\"x\":1,\"x\":2"), nullptr},
        {"nesting of exactly 128", object(kFull + ",\"x\":" + nested(127)), nullptr},

        {"missing id before payload", object(kHeaders + "," + kTime + "," + kRetry + "," + kMax), "missing field `id`"},
        {"missing headers", object(all_but(kHeaders)), "missing field `headers`"},
        {"missing max_retries", object(all_but(kMax)), "missing field `max_retries`"},
        {"repeated message key", object(kFull + "," + kRetry), "duplicate field `retry_count`"},
        {"repeated id before its value matters", object(kId + "," + kId), "duplicate field `id`"},
        {"payload 256", object(all_but(kPayload) + ",\"payload\":[1,256]"),
         "invalid value: integer `256`, expected u8"},
        {"payload -1", object(all_but(kPayload) + ",\"payload\":[-1]"), "invalid value: integer `-1`, expected u8"},
        {"payload a string", object(all_but(kPayload) + ",\"payload\":\"ab\""), "expected a sequence"},
        {"payload a float", object(all_but(kPayload) + ",\"payload\":[1.0]"), "expected u8"},
        {"header value not a string", object(all_but(kHeaders) + ",\"headers\":{\"a\":1}"), "expected a string"},
        {"id not a string", object(all_but(kId) + ",\"id\":7"), "expected a string"},
        {"retry_count beyond u32", object(all_but(kRetry) + ",\"retry_count\":4294967296"), "expected u32"},
        {"third timestamp key",
         object(all_but(kTime) + ",\"timestamp\":{\"secs_since_epoch\":5,\"nanos_since_epoch\":6,\"x\":1}"),
         "unknown field `x`"},
        {"timestamp key twice",
         object(all_but(kTime) +
                ",\"timestamp\":{\"secs_since_epoch\":5,\"secs_since_epoch\":5,\"nanos_since_epoch\":6}"),
         "duplicate field `secs_since_epoch`"},
        {"timestamp without nanos", object(all_but(kTime) + ",\"timestamp\":{\"secs_since_epoch\":5}"),
         "missing field `nanos_since_epoch`"},
        {"timestamp array of one", object(all_but(kTime) + ",\"timestamp\":[5]"), "struct SystemTime with 2 elements"},
        {"timestamp array of three", object(all_but(kTime) + ",\"timestamp\":[5,6,7]"), "trailing characters"},
        {"seconds overflow by the carry", object(all_but(kTime) + ",\"timestamp\":[18446744073709551615,1000000000]"),
         "overflow"},
        {"seconds beyond the clock", object(all_but(kTime) + ",\"timestamp\":[100000000000,0]"), "overflow"},
        {"trailing content", object(kFull) + " x", "parse error"},
        {"a second value", object(kFull) + object(kFull), "parse error"},
        {"wrong type", "\"abc\"", "invalid type: string \"abc\", expected struct QELTQueueMessage"},
        {"null", "null", "expected struct QELTQueueMessage"},
        {"short array", "[\"i\",[1],{},[5,6],1]", "invalid length 5, expected struct QELTQueueMessage with 6 elements"},
        {"long array", "[\"i\",[1],{},[5,6],1,2,3]", "trailing characters"},
        {"nesting of 129", object(kFull + ",\"x\":" + nested(128)), "recursion limit exceeded"},
        {"deep garbage", "{\"x\":" + std::string(100000, '['), "recursion limit exceeded"},
        {"broken text", "{\"id\":", "parse error"},
        {"empty input", "", "parse error"},
        {"leading byte-order mark", "\xEF\xBB\xBF" + object(kFull), "byte-order mark"},
        {"NUL after the value", object(kFull) + std::string(1, '\0'), "NUL"},
        {"NUL and more after the value", object(kFull) + std::string("\0{\"x\":1}", 8), "NUL"},
        {"NUL between members", "{" + kId + std::string(1, '\0') + "," + all_but(kId) + "}", "NUL"},
    };
    for (const auto& c : cases) {
        auto r = message_from_json(c.input);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().fmt());
            if (!r.ok()) continue;
            EXPECT_EQ(r->id, "i") << c.what;
            EXPECT_EQ(r->payload, std::string("\x01\x02")) << c.what;
            EXPECT_EQ(r->headers, (decltype(r->headers){{"a", "b"}})) << c.what;
            EXPECT_EQ(r->timestamp, at(5, 6)) << c.what;
            EXPECT_EQ(r->retry_count, 1u) << c.what;
            EXPECT_EQ(r->max_retries, 2u) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().kind(), QELTErrorKind::Serde) << c.what;
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.what << ": " << r.error().text();
        }
    }
}

// The JSON library reads numbers in the process locale; what the reader
// takes and the texts it writes do not change with it.
TEST(QueueMessageJson, ReadingIgnoresTheProcessLocale) {
    const std::pair<std::string, const char*> cases[] = {
        {object(kFull + ",\"q\":[1.5,-2.5e-3,1e300]"), nullptr},
        {object(all_but(kRetry) + ",\"retry_count\":1.5"), "invalid type: floating point `1.5`, expected u32"},
        {object(all_but(kMax) + ",\"max_retries\":-2.5e-3"), "invalid type: floating point `-2.5e-3`, expected u32"},
        {object(all_but(kPayload) + ",\"payload\":[1,2E+2]"), "invalid type: floating point `2E+2`, expected u8"},
        {object(kFull + ",\"q\":1.5e400"), "number overflow parsing '1.5e400'"},
    };
    for (const auto point : test::kDecimalPoints) {
        test::DecimalLocale in_force(point);
        ASSERT_TRUE(in_force.ok()) << "could not build a locale with localedef";
        for (const auto& [input, error] : cases) {
            SCOPED_TRACE(input + " with the decimal point " + test::DecimalLocale::point());
            auto r = message_from_json(input);
            if (!error) {
                EXPECT_TRUE(r.ok()) << r.error().fmt();
                continue;
            }
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
        }
    }
}

// Header keys that all share one value of the standard library's string
// hash (64-bit MurmurHash2 with a fixed seed): each 16-byte unit comes in two
// ASCII forms whose first blocks differ, after the block mix, only in the top
// bit, which the multiply keeps in place and the second block cancels. So n
// units give 2^n keys with one hash, whatever the seed.
std::vector<std::string> colliding_keys(int units) {
    constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
    std::uint64_t inverse = kMul;  // Newton's iteration for the inverse modulo 2^64
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
    auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
    auto mix = [&](std::uint64_t k) { return shift_mix(k * kMul) * kMul; };
    auto unmix = [&](std::uint64_t y) { return shift_mix(y * inverse) * inverse; };
    auto ascii = [](std::uint64_t v) { return (v & 0x8080808080808080ULL) == 0; };
    auto block = [](std::uint64_t v) {
        std::string out(8, '\0');
        std::memcpy(out.data(), &v, 8);
        return out;
    };
    std::uint64_t seed = 1;
    // An ASCII block whose partner (top bit of the mix flipped) is ASCII too.
    auto pair = [&] {
        for (;;) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::uint64_t a = (seed ^ (seed >> 29)) & 0x7f7f7f7f7f7f7f7fULL;
            const std::uint64_t b = unmix(mix(a) ^ (1ULL << 63));
            if (ascii(b)) return std::pair{block(a), block(b)};
        }
    };
    std::vector<std::string> keys{""};
    for (int u = 0; u < units; ++u) {
        const auto [a1, b1] = pair();
        const auto [a2, b2] = pair();
        std::vector<std::string> longer;
        for (const auto& k : keys) {
            longer.push_back(k + a1 + a2);
            longer.push_back(k + b1 + b2);
        }
        keys = std::move(longer);
    }
    return keys;
}

TEST(QueueMessageJson, HeaderKeysChosenToCollideStillSpreadOverTheTable) {
    const auto keys = colliding_keys(12);
    ASSERT_EQ(keys.size(), 4096u);
    const std::hash<std::string> standard;
    for (const auto& k : keys) ASSERT_EQ(standard(k), standard(keys[0])) << "the crafted keys no longer collide";

    std::string headers;
    for (const auto& k : keys) {
        headers += headers.empty() ? "" : ",";
        append_json_string(headers, k);
        headers += ":\"v\"";
    }
    auto r = message_from_json(object(all_but(kHeaders) + ",\"headers\":{" + headers + "}"));
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    ASSERT_EQ(r->headers.size(), keys.size());
    std::size_t longest = 0;
    for (std::size_t b = 0; b < r->headers.bucket_count(); ++b) longest = std::max(longest, r->headers.bucket_size(b));
    EXPECT_LT(longest, 32u);  // not one chain of all 4096, searched at every insert
    EXPECT_EQ(r->headers.at(keys[4095]), "v");
}

TEST(QueueMessageJson, NanosecondsCarryIntoSeconds) {
    auto r = message_from_json(
        object(all_but(kTime) + ",\"timestamp\":{\"secs_since_epoch\":10,\"nanos_since_epoch\":1500000000}"));
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(r->timestamp, at(11, 500000000));
    auto text = message_to_json(*r);
    EXPECT_NE(text->find("{\"secs_since_epoch\":11,\"nanos_since_epoch\":500000000}"), std::string::npos);
}

}  // namespace
}  // namespace qelt
