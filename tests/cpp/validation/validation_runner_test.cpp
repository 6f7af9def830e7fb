#include "validation/validation_runner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qelt {
namespace {

TEST(ValidationRunner, MissingValueAndFlags) {
    QELTValidationRunner runner("age");
    runner.rules.push_back(shared_rules::not_empty());
    auto missing = runner.validate_value(std::nullopt);
    ASSERT_EQ(missing.errors.size(), 1u);
    EXPECT_EQ(missing.errors[0].field, "age");
    EXPECT_EQ(missing.errors[0].code, "REQUIRED");
    EXPECT_EQ(missing.to_string(), "Validation failed with 1 error(s): age: Value is required");

    for (int flag = 0; flag < 2; ++flag) {
        QELTValidatorBuilder b("age");
        b.add_rule(shared_rules::not_empty());
        if (flag == 0)
            b.set_nullable(true);
        else
            b.set_optional(true);
        const auto r = std::move(b).build();
        EXPECT_TRUE(r.validate_value(std::nullopt).is_valid);
        // An empty present value is not missing: the rules run.
        EXPECT_FALSE(r.validate_value(std::string_view("")).is_valid);
    }
}

TEST(ValidationRunner, EveryRuleRunsInOrderUnderTheFieldName) {
    QELTValidatorBuilder b("code");
    b.add_rule(std::make_shared<const MinLengthRule>(5));
    b.add_rule(shared_rules::alphanumeric());
    b.add_rule(std::make_shared<const ContainsRule>("Z"));
    b.add_rule(std::make_shared<const MinLengthRule>(5));  // held twice, reported twice
    const auto runner = std::move(b).build();
    const auto r = runner.validate_value(std::string_view("a-b"));
    ASSERT_EQ(r.errors.size(), 4u);
    EXPECT_EQ(r.errors[0].code, "MIN_LENGTH");
    EXPECT_EQ(r.errors[1].code, "ALPHANUMERIC");
    EXPECT_EQ(r.errors[2].code, "CONTAINS");
    EXPECT_EQ(r.errors[3].code, "MIN_LENGTH");
    for (const auto& e : r.errors) EXPECT_EQ(e.field, "code");
    EXPECT_TRUE(runner.validate_value(std::string_view("abcdZ")).is_valid);
}

TEST(ValidationRunner, ChainingAppendsInOrder) {
    const auto runner = QELTValidatorBuilder("n").not_empty().min_length(3).max_length(4).build();
    ASSERT_EQ(runner.rules.size(), 3u);
    EXPECT_EQ(runner.rules[0]->name(), "NotEmpty");
    EXPECT_EQ(runner.rules[1]->name(), "MinLength");
    EXPECT_EQ(runner.rules[2]->name(), "MaxLength");
    EXPECT_FALSE(runner.nullable);
    EXPECT_FALSE(runner.optional);
}

TEST(ValidationModule, LongValuesComplete) {
    // A megabyte value through the e-mail pattern: linear time, no crash.
    std::string big(1 << 20, 'a');
    auto r = QELTValidationModule::validate_email(big + "@example.com");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, "MAX_LENGTH");
    r = QELTValidationModule::validate_email(big);
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].code, "EMAIL");
}

}  // namespace
}  // namespace qelt
