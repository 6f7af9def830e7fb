#include "validation/schema_validator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/repeat.hpp"

namespace qelt {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SchemaValidator, NestingCapIs128Levels) {
    const QELTSchemaValidator v(R"({"type": "array"})");
    EXPECT_TRUE(v.validate_json(nested_arrays(128)).is_valid);
    const auto deep = v.validate_json(nested_arrays(129));
    ASSERT_EQ(deep.errors.size(), 1u);
    EXPECT_EQ(deep.errors[0].message, "Expected array, got null");
    // Brackets inside strings are not nesting.
    EXPECT_TRUE(v.validate_json("[\"" + std::string(500, '[') + "\"]").is_valid);
    // Far deeper input is an ordinary failure, never a crash.
    EXPECT_FALSE(v.validate_json(std::string(1000000, '[')).is_valid);
    EXPECT_FALSE(v.validate_json(nested_arrays(200000)).is_valid);
    // A schema beyond the cap is the null schema: it accepts everything.
    const QELTSchemaValidator at_cap(R"({"type": "object", "x": )" + nested_arrays(127) + "}");
    EXPECT_FALSE(at_cap.validate_json("1").is_valid);
    const QELTSchemaValidator beyond(R"({"type": "object", "x": )" + nested_arrays(128) + "}");
    EXPECT_TRUE(beyond.validate_json("1").is_valid);
}

TEST(SchemaValidator, ByteOrderMarkIsNotJson) {
    const QELTSchemaValidator v(R"({"type": "object"})");
    EXPECT_TRUE(v.validate_json("{}").is_valid);
    const auto r = v.validate_json("\xEF\xBB\xBF{}");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message, "Expected object, got null");
    const QELTSchemaValidator bom_schema("\xEF\xBB\xBF{\"type\": \"object\"}");
    EXPECT_TRUE(bom_schema.validate_json("1").is_valid);
}

// What a document reads as, whatever the schema looks at: members the schema
// never reads are checked like the rest, so a fault anywhere in the text
// makes the whole document null.
TEST(SchemaValidator, DocumentsReadAsTheStrictReaderReadsThem) {
    struct Row {
        std::string doc;
        std::string got;  // the document's compact text in the type message; "" when it is an object
    };
    auto deep_objects = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "{\"a\":";
        return s + "1" + std::string(n, '}');
    };
    const std::string large_written_small = "1" + std::string(400, '0') + "e-1";  // 10^399
    const std::vector<Row> rows = {
        {"{}", ""},
        {" {\"a\": [1, {\"b\": null}], \"c\": \"x\"} \r\n\t", ""},
        {deep_objects(128), ""},
        {deep_objects(129), "null"},
        {"\xEF\xBB\xBF{}", "null"},
        {std::string("{}\0", 3), "null"},
        {std::string("{} \0{}", 6), "null"},
        {"{} {}", "null"},
        {"{\"a\":\"\\ud800\"}", "null"},
        {"{\"a\":[\"\\udc00\"]}", "null"},
        {"{\"a\":\"\\ud800\\u0041\"}", "null"},
        {"{\"a\":\"\\ud83d\\ude00\"}", ""},
        {"{\"a\":\"\xff\"}", "null"},
        {"{\"a\":\"\xC0\xAF\"}", "null"},
        {"{\"a\":\"\xED\xA0\x80\"}", "null"},
        {"{\"a\":\"\xF4\x90\x80\x80\"}", "null"},
        {"{\"a\":\"\xE2\x82\"}", "null"},
        {"{\"\xff\":1}", "null"},
        {"{\"a\":\"tab\there\"}", "null"},
        {"{\"a\":1e400}", "null"},
        {"{\"a\":[-1e400]}", "null"},
        {"{\"a\":" + large_written_small + "}", "null"},
        {"{\"a\":1e-400}", ""},
        {"{\"a\":" + std::string(400, '9') + "}", "null"},
        {"{\"a\":18446744073709551616}", ""},
        {"{\"a\":tru}", "null"},
        {"{\"a\":01}", "null"},
        {"{\"a\":[1,]}", "null"},
        {"{\"a\":1,}", "null"},
        {"{\"a\" 1}", "null"},
        {"{\"a\":\"\\x\"}", "null"},
        {"{\"a\":1,\"a\":2}", ""},
        {"[1]", "[1]"},
        {"\"\\u00e9\\n\"", "\"\u00e9\\n\""},
        {"-0", "0"},
        {"5.0", "5.0"},
        {large_written_small, "null"},
        {"1e-400", "0.0"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
    };
    const QELTSchemaValidator v(R"({"type": "object"})");
    for (const auto& row : rows) {
        SCOPED_TRACE("doc: " + row.doc);
        const auto r = v.validate_json(row.doc);
        if (row.got.empty()) {
            EXPECT_TRUE(r.is_valid);
        } else {
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0].message, "Expected object, got " + row.got);
        }
    }
}

TEST(SchemaValidator, RequiredNamesAreMatchedAfterEscapes) {
    const QELTSchemaValidator v(R"({"required": ["a", "é", "a"]})");
    EXPECT_TRUE(v.validate_json(R"({"\u0061": 1, "\u00e9": {"a": 2}})").is_valid);
    // Only the root's own members count, and a repeated missing name gives two errors.
    const auto r = v.validate_json(R"({"x": {"a": 1, "é": 2}, "é": [{"a": 0}]})");
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].field, "a");
    EXPECT_EQ(r.errors[1].field, "a");
    // Many names.
    std::string names, members;
    for (int i = 0; i < 40; ++i) {
        names += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
        if (i != 17) members += (members.empty() ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    const QELTSchemaValidator many("{\"required\": [" + names + "]}");
    const auto m = many.validate_json("{" + members + "}");
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].field, "k17");
    EXPECT_TRUE(many.validate_json("{" + members + ",\"k17\":null}").is_valid);
}

TEST(SchemaValidator, EnumComparesWholeContainers) {
    const QELTSchemaValidator v(R"({"enum": [{"a": [1, {"b": 2}]}, [1, 2], "x"]})");
    EXPECT_TRUE(v.validate_json(R"({"a": [1, {"b": 2}]})").is_valid);
    EXPECT_TRUE(v.validate_json(R"({"a": 0, "a": [1, {"b": 2}]})").is_valid);  // the later duplicate stands
    EXPECT_FALSE(v.validate_json(R"({"a": [1, {"b": 2.0}]})").is_valid);
    EXPECT_TRUE(v.validate_json("[1, 2]").is_valid);
    EXPECT_FALSE(v.validate_json("[2, 1]").is_valid);
    EXPECT_TRUE(v.validate_json(R"("x")").is_valid);
    const QELTSchemaValidator scalars(R"({"enum": [1, "x", null]})");
    EXPECT_FALSE(scalars.validate_json("{}").is_valid);
    EXPECT_FALSE(scalars.validate_json("[]").is_valid);
    EXPECT_TRUE(scalars.validate_json("null").is_valid);
    EXPECT_TRUE(scalars.validate_json("{").is_valid);  // not JSON: null
}

TEST(SchemaValidator, ErrorRecordsCarryFieldAndCode) {
    const QELTSchemaValidator v(
        R"({"type": "string", "required": ["a"], "minLength": 5, "maxLength": 1, "pattern": "^z", "enum": ["q"]})");
    const auto r = v.validate_json(R"("abc")");
    ASSERT_EQ(r.errors.size(), 4u);
    EXPECT_EQ(r.errors[0].code, "MIN_LENGTH");
    EXPECT_EQ(r.errors[1].code, "MAX_LENGTH");
    EXPECT_EQ(r.errors[2].code, "PATTERN");
    EXPECT_EQ(r.errors[3].code, "ENUM");
    for (const auto& e : r.errors) {
        EXPECT_EQ(e.field, "root");
        EXPECT_EQ(e.severity, QELTValidationSeverity::Error);
    }
    const auto obj = v.validate_json("{}");
    ASSERT_EQ(obj.errors.size(), 3u);
    EXPECT_EQ(obj.errors[0].code, "TYPE_MISMATCH");
    EXPECT_EQ(obj.errors[1].code, "REQUIRED");
    EXPECT_EQ(obj.errors[1].field, "a");
    EXPECT_EQ(obj.errors[2].code, "ENUM");
}

// A valid pattern too costly to check fails every string with a finding
// that says it could not be checked and which bound it passed, never that
// the string does not match; one that is not a valid expression is skipped.
TEST(SchemaValidator, PatternsTooCostlyToCheckSaySo) {
    struct Row {
        std::string pattern;
        std::string message;  // "" when the pattern is skipped
    };
    const std::string prefix = "Pattern could not be checked: too costly ";
    const std::vector<Row> rows = {
        {test::repeat("a", 40000), prefix + "(longer than 32768 bytes)"},
        {test::repeat(R"(\w)", 16000), prefix + "(estimated at over 300000 automaton instructions)"},
        {"\\C\\p{L}{1000}", prefix + "(estimated at over 300000 automaton instructions)"},
        {"a{1001}", prefix + "(repeats a piece over 1000 times)"},
        {"(a{100}){100}", prefix + "(repeats a piece over 1000 times)"},
        {R"((\p{L}{1000}){1000})", prefix + "(repeats a piece over 1000 times)"},  // past the estimate too
        {"(", ""},
        {R"(\p{Foo})", ""},
        {"a(?=b)", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pattern.substr(0, 40));
        const QELTSchemaValidator v(nlohmann::json{{"pattern", row.pattern}}.dump());
        for (const char* doc : {R"("a")", R"("")", R"("Ada Lovelace")"}) {
            const auto r = v.validate_json(doc);
            if (row.message.empty()) {
                EXPECT_TRUE(r.is_valid);
                continue;
            }
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0].message, row.message);
            EXPECT_EQ(r.errors[0].code, "PATTERN");
            EXPECT_EQ(r.errors[0].field, "root");
        }
        EXPECT_TRUE(v.validate_json("5").is_valid);  // only strings are checked against a pattern
    }
}

}  // namespace
}  // namespace qelt
