#include "validation/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qelt {
namespace {

using json = nlohmann::json;

// Texts that are not JSON read as null; "null" itself is the one JSON text
// that also does.
TEST(JsonText, RejectedTextsReadAsNull) {
    const std::vector<std::string> rejected = {"",
                                               " ",
                                               "nul",
                                               "tru",
                                               "True",
                                               "NaN",
                                               "Infinity",
                                               "-Infinity",
                                               "01",
                                               "-01",
                                               "1.",
                                               ".5",
                                               "+1",
                                               "-",
                                               "1e",
                                               "1e+",
                                               "0x10",
                                               "1 2",
                                               "[1,]",
                                               "[,1]",
                                               "{\"a\":1,}",
                                               "{a:1}",
                                               "{'a':1}",
                                               "'a'",
                                               "[1",
                                               "{\"a\" 1}",
                                               "\"abc",
                                               "\"a\\x\"",
                                               "\"\\u12\"",
                                               "\"\\ud800\"",
                                               "\"\\udc00\"",
                                               "\"\\ud800\\u0041\"",
                                               "\"tab\there\"",
                                               "\"nl\nx\"",
                                               "[1]//c",
                                               "/*c*/1",
                                               "\v1",
                                               "\f1",
                                               std::string("1\0", 2),
                                               "\xEF\xBB\xBF{}",
                                               "\"\xff\"",
                                               "\"\xC0\xAF\"",
                                               "\"\xED\xA0\x80\"",
                                               "1e400",
                                               "-1e400",
                                               "{\"a\"}",
                                               "[1]]",
                                               "{}}",
                                               "{\"a\":1" + std::string(400, '0') + "e-1}",
                                               "[1" + std::string(400, '0') + "e-1]"};
    for (const auto& text : rejected) {
        SCOPED_TRACE("text: " + text);
        EXPECT_TRUE(read_json_text(text).is_null());
    }
}

TEST(JsonText, AcceptedTextsAndTheirCompactForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "null"},
        {" \t\r\n true \n", "true"},
        {"0", "0"},
        {"-0", "0"},
        {"-5", "-5"},
        {"5.0", "5.0"},
        {"1e3", "1000.0"},
        {"1E-2", "0.01"},
        {"1e-400", "0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"\"\\ud83d\\ude00 \\u00e9\\/\\b\"", "\"\U0001F600 \u00e9/\\b\""},
        {"\"\\u0000\"", "\"\\u0000\""},
        {"{\"b\": 1, \"a\": [true, null, {}], \"b\": 2}", "{\"a\":[true,null,{}],\"b\":2}"},
        {"[\"\u00e9\", \"\xF0\x9F\x98\x80\"]", "[\"\u00e9\",\"\U0001F600\"]"},
    };
    for (const auto& [text, compact] : cases) {
        SCOPED_TRACE("text: " + text);
        EXPECT_EQ(read_json_text(text).dump(), compact);
    }
}

TEST(JsonText, NumberKinds) {
    EXPECT_EQ(read_json_text("18446744073709551615").type(), json::value_t::number_unsigned);
    EXPECT_EQ(read_json_text("18446744073709551616").type(), json::value_t::number_float);
    EXPECT_EQ(read_json_text("-9223372036854775808").type(), json::value_t::number_integer);
    EXPECT_EQ(read_json_text("-9223372036854775809").type(), json::value_t::number_float);
    EXPECT_EQ(read_json_text("1.0").type(), json::value_t::number_float);
    EXPECT_EQ(read_json_text("7").type(), json::value_t::number_unsigned);
}

TEST(JsonText, AgreesWithTheLibraryParserOnOrdinaryTexts) {
    const std::vector<std::string> texts = {
        R"({"name": "Ada", "tags": ["x", "y"], "n": -12, "f": 2.5e-3, "o": {"k": [[], {}]}})",
        R"([1, 2.25, -3, "a\"b\\c\n", true, false, null])",
        R"("\u00e9\u4e2d\t")",
        "[" + std::string(50, '[') + std::string(50, ']') + "]",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_json_text(text).dump(), json::parse(text).dump());
    }
}

TEST(JsonText, DepthCap) {
    auto nested = [](std::size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
    EXPECT_TRUE(read_json_text(nested(kJsonMaxDepth, '[', ']')).is_array());
    EXPECT_TRUE(read_json_text(nested(kJsonMaxDepth + 1, '[', ']')).is_null());
    std::string objects;
    for (std::size_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"a\":";
    EXPECT_TRUE(read_json_text(objects + "1" + std::string(kJsonMaxDepth, '}')).is_object());
    EXPECT_TRUE(read_json_text("{\"a\":" + objects + "1" + std::string(kJsonMaxDepth + 1, '}')).is_null());
    // Far deeper input fails cleanly instead of exhausting the stack.
    EXPECT_TRUE(read_json_text(nested(1000000, '[', ']')).is_null());
}

}  // namespace
}  // namespace qelt
