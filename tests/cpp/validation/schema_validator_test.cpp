#include "validation/schema_validator.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qelt
