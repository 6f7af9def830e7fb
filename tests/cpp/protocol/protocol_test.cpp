#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol_manager.hpp"

namespace qelt {
namespace {

using namespace std::chrono;

// 2023-11-14T22:13:20.123456Z
const system_clock::time_point kFixed = system_clock::time_point(microseconds(1'700'000'000'123'456));
QELTProtocolManager::Clock fixed_clock() {
    return [] { return kFixed; };
}

std::string frame_text(std::uint64_t sequence, std::string_view target, std::string_view data,
                       std::uint64_t timestamp = 1'700'000'000'123) {
    QELTFrame f;
    f.header.sequence_number = sequence;
    f.header.length = static_cast<std::uint32_t>(data.size());
    f.header.timestamp = timestamp;
    f.payload = data;
    f.source_id = "protocol_manager";
    f.target_id = target;
    std::string out, error;
    EXPECT_TRUE(encode_frame_json(f, out, error)) << error;
    return out;
}

TEST(ProtocolJson, FrameTextIsExact) {
    EXPECT_EQ(frame_text(7, "svc\"a", std::string("\x00\x01\xc8\xff", 4)),
              R"({"header":{"frame_type":"Data","sequence_number":7,"length":4,"timestamp":1700000000123,"flags":0},)"
              R"("payload":[0,1,200,255],"source_id":"protocol_manager","target_id":"svc\"a"})");
    EXPECT_EQ(frame_text(0, "", ""),
              R"({"header":{"frame_type":"Data","sequence_number":0,"length":0,"timestamp":1700000000123,"flags":0},)"
              R"("payload":[],"source_id":"protocol_manager","target_id":""})");
}

TEST(ProtocolJson, FrameTypeNames) {
    QELTFrame f;
    std::string out, error;
    const std::pair<QELTFrameType, const char*> rows[] = {{QELTFrameType::Data, "Data"},
                                                          {QELTFrameType::Control, "Control"},
                                                          {QELTFrameType::Heartbeat, "Heartbeat"},
                                                          {QELTFrameType::Ack, "Ack"},
                                                          {QELTFrameType::Error, "Error"}};
    for (auto [type, name] : rows) {
        f.header.frame_type = type;
        ASSERT_TRUE(encode_frame_json(f, out, error));
        EXPECT_EQ(nlohmann::json::parse(out)["header"]["frame_type"], name);
    }
}

TEST(ProtocolJson, StringEscapes) {
    const std::pair<std::string, std::string> rows[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"é😀/", "\"é😀/\""},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},  // U+FFFF, U+10FFFF
    };
    for (const auto& [in, quoted] : rows) {
        QELTProtocolResponse r;
        r.target_id = in;
        std::string out, error;
        ASSERT_TRUE(encode_response_json(r, out, error)) << error;
        EXPECT_EQ(out, R"({"success":false,"sequence_number":0,"target_id":)" + quoted +
                           R"(,"response_data":[],"timestamp":0})");
    }
}

TEST(ProtocolJson, InvalidUtf8IsRefused) {
    const std::string rows[] = {
        "\x80",              // lone continuation byte
        "ab\xc0\x80",        // overlong NUL
        "\xe0\x80\x80",      // overlong three-byte form
        "\xed\xa0\x80",      // surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xe2\x82",          // truncated
        "\xff",
    };
    for (const auto& in : rows) {
        QELTProtocolResponse r;
        r.target_id = in;
        std::string out, error;
        EXPECT_FALSE(encode_response_json(r, out, error)) << in;
        EXPECT_NE(error.find("invalid UTF-8 byte at index"), std::string::npos);
    }
}

TEST(ProtocolManager, ResponseTextIsExactWithFixedClock) {
    QELTProtocolManager m(fixed_clock());
    std::string expected_data;
    for (char c : std::string_view("Message sent successfully"))
        expected_data += (expected_data.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
    EXPECT_EQ(m.send_message("node-1", "hi"),
              R"({"success":true,"sequence_number":0,"target_id":"node-1","response_data":[)" + expected_data +
                  R"(],"timestamp":1700000000123})");
    auto r = nlohmann::json::parse(m.send_message_with_flags("node-2", "", QELTMessageFlags{}));
    EXPECT_EQ(r["sequence_number"], 1);
    EXPECT_EQ(r["success"], true);
}

TEST(ProtocolManager, BytesSentIsTheSumOfFrameTexts) {
    QELTProtocolManager m(fixed_clock());
    const std::pair<std::string, std::string> sends[] = {
        {"a", std::string(3, '\x01')}, {"a", std::string(3, '\xc8')}, {"q\"\\\n", ""}, {"é", std::string(1000, 'x')}};
    std::uint64_t expected = 0;
    std::uint64_t seq = 0;
    for (const auto& [target, data] : sends) {
        m.send_message(target, data);
        expected += frame_text(seq++, target, data).size();
    }
    const QELTProtocolStats s = m.stats();
    EXPECT_EQ(s.messages_sent, 4u);
    EXPECT_EQ(s.bytes_sent, expected);
    EXPECT_EQ(s.encoding_errors, 0u);
    EXPECT_EQ(s.messages_received + s.bytes_received + s.decoding_errors, 0u);
    // Three bytes of 200 take more text than three bytes of 1.
    EXPECT_EQ(frame_text(1, "a", std::string(3, '\xc8')).size(), frame_text(1, "a", std::string(3, '\x01')).size() + 6);
}

TEST(ProtocolManager, EncodingFailureIsCountedAndAnsweredWithFallback) {
    QELTProtocolManager m(fixed_clock());
    EXPECT_EQ(m.send_message("bad\xff", "x"), R"({"success":false,"error":"Serialization failed"})");
    EXPECT_EQ(m.stats().encoding_errors, 1u);
    EXPECT_EQ(m.stats().messages_sent, 0u);
    EXPECT_EQ(m.stats().bytes_sent, 0u);
    // The failed message still drew its number.
    EXPECT_EQ(nlohmann::json::parse(m.send_message("ok", "x"))["sequence_number"], 1);
}

TEST(ProtocolManager, ConcurrentSendersGetDistinctNumbersAndExactCounters) {
    QELTProtocolManager m(fixed_clock());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string data(static_cast<std::size_t>(t + 1), static_cast<char>(t));
            for (int i = 0; i < kPerThread; ++i) {
                auto r = nlohmann::json::parse(m.send_message("t" + std::to_string(t), data));
                seen[t].push_back(r["sequence_number"].get<std::uint64_t>());
                (void)m.stats();  // readers interleave with writers
            }
        });
    for (auto& th : threads) th.join();

    std::set<std::uint64_t> all;
    std::uint64_t expected_bytes = 0;
    for (int t = 0; t < kThreads; ++t)
        for (std::uint64_t seq : seen[t]) {
            all.insert(seq);
            expected_bytes += frame_text(seq, "t" + std::to_string(t),
                                         std::string(static_cast<std::size_t>(t + 1), static_cast<char>(t)))
                                  .size();
        }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread - 1));
    EXPECT_EQ(m.stats().messages_sent, static_cast<std::uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(m.stats().bytes_sent, expected_bytes);
}

TEST(ProtocolManager, InitializeAndConnections) {
    QELTProtocolManager m;
    EXPECT_EQ(m.default_protocol(), QELTProtocolType::Global);
    EXPECT_FALSE(m.is_initialized());
    QELTProtocolConfig c;
    c.protocol_type = QELTProtocolType::Private;
    m.initialize(c);
    EXPECT_EQ(m.default_protocol(), QELTProtocolType::Private);
    EXPECT_TRUE(m.is_initialized());
    EXPECT_FALSE(m.get_connection_info("x").has_value());
    EXPECT_FALSE(m.close_connection("x"));
    // Copies are handles on the same manager.
    QELTProtocolManager copy = m;
    copy.send_message("a", "b");
    EXPECT_EQ(m.stats().messages_sent, 1u);
}

TEST(ProtocolManager, MillisSinceEpoch) {
    EXPECT_EQ(QELTProtocolManager::millis_since_epoch(system_clock::time_point(microseconds(1'999'999))), 1999u);
    EXPECT_EQ(QELTProtocolManager::millis_since_epoch(system_clock::time_point(seconds(-5))), 0u);
    EXPECT_EQ(QELTProtocolManager::millis_since_epoch(system_clock::time_point(microseconds(-1))), 0u);
    EXPECT_EQ(QELTProtocolManager::millis_since_epoch(system_clock::time_point{}), 0u);
}

}  // namespace
}  // namespace qelt
