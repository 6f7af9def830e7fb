#include "validation/validation_rules.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qelt {
namespace {

// One row: a value and the message it must produce (nullopt: it passes).
struct Row {
    std::string value;
    std::optional<std::string> message;
};

void expect_table(const QELTValidationRule& rule, const std::vector<Row>& rows, const char* code = nullptr) {
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rule.name()) + " on \"" + row.value + "\"");
        auto found = rule.validate(row.value);
        if (!row.message) {
            EXPECT_FALSE(found.has_value()) << found->message;
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->message, *row.message);
        EXPECT_EQ(found->field, "value");
        EXPECT_EQ(found->severity, QELTValidationSeverity::Error);
        EXPECT_FALSE(found->value.has_value());
        if (code) {
            EXPECT_EQ(found->code, code);
        }
    }
}

const std::optional<std::string> kPass;

TEST(ValidationRules, PatternRulesRejectATrailingLineBreak) {
    const std::vector<std::pair<QELTValidationRulePtr, std::string>> cases = {
        {shared_rules::email(), "a@b.cd"},      {shared_rules::uuid(), "123e4567-e89b-12d3-a456-426614174000"},
        {shared_rules::alphanumeric(), "abc1"}, {shared_rules::base64(), "QUJD"},
        {shared_rules::numeric(), "12.5"},      {shared_rules::ip_address(), "10.0.0.1"},
    };
    for (const auto& [rule, good] : cases) {
        SCOPED_TRACE(std::string(rule->name()));
        EXPECT_FALSE(rule->validate(good).has_value());
        EXPECT_TRUE(rule->validate(good + "\n").has_value());
        EXPECT_TRUE(rule->validate(good + "\r\n").has_value());
    }
}

TEST(ValidationRules, Names) {
    EXPECT_EQ(UrlRule().name(), "Url");
    EXPECT_EQ(RangeRule(1, 2).name(), "Range");
    EXPECT_EQ(MaxValueRule(1).name(), "MaxValue");
    EXPECT_EQ(MinValueRule(1).name(), "MinValue");
    EXPECT_EQ(NotEmptyRule().name(), "NotEmpty");
    EXPECT_EQ(IpAddressRule().name(), "IpAddress");
    EXPECT_EQ(MaxLengthRule(1).name(), "MaxLength");
    EXPECT_EQ(MinLengthRule(1).name(), "MinLength");
    EXPECT_EQ(AlphanumericRule().name(), "Alphanumeric");
    EXPECT_EQ(ContainsRule("x").name(), "Contains");
    EXPECT_EQ(Base64Rule().name(), "Base64");
    EXPECT_EQ(NumericRule().name(), "Numeric");
    EXPECT_EQ(EmailRule().name(), "Email");
    EXPECT_EQ(UuidRule().name(), "Uuid");
}

TEST(ValidationRules, Numeric) {
    const std::string bad = "Value must be a valid number";
    expect_table(NumericRule(),
                 {{"0", kPass},
                  {"-0.5", kPass},
                  {"123456789012345678901234567890", kPass},
                  {"\u0661\u0662\u0663", kPass},  // Arabic-Indic digits
                  {"\u0661.\u0665", kPass},       // with a fraction
                  {"\u0967\u0968", kPass},        // Devanagari digits
                  {"+1", bad},
                  {".5", bad},
                  {"1.", bad},
                  {"1e3", bad},
                  {" 1", bad},
                  {"--1", bad},
                  {"", bad},
                  {"\u00bd", bad}},  // a vulgar fraction is no decimal digit
                 "NUMERIC");
}

TEST(ValidationRules, Range) {
    const std::string bad = "Value must be between 1 and 10";
    expect_table(RangeRule(1, 10),
                 {{"1", kPass},
                  {"10", kPass},
                  {"+3", kPass},
                  {"0", bad},
                  {"11", bad},
                  {"-6", bad},
                  {"+0011", bad},
                  {"abc", kPass},
                  {"5.5", kPass},
                  {"", kPass},
                  {"+", kPass},
                  {"-", kPass},
                  {" 5", kPass},
                  {"+-5", kPass},
                  {"\u0665", kPass},                // not ASCII digits: not an integer
                  {"12345678901234567890", kPass},  // twenty digits: out of 64 bits
                  {"-12345678901234567890", kPass},
                  {"9223372036854775808", kPass},
                  {"9223372036854775807", bad},
                  {"-9223372036854775808", bad}},
                 "RANGE");
    // min above max: every integer fails, anything else passes.
    expect_table(RangeRule(10, 1), {{"5", "Value must be between 10 and 1"}, {"abc", kPass}});
    expect_table(RangeRule(INT64_MIN, INT64_MAX), {{"-9223372036854775808", kPass}, {"9223372036854775807", kPass}});
    expect_table(RangeRule(-5, -1), {{"-6", "Value must be between -5 and -1"}, {"-3", kPass}});
}

TEST(ValidationRules, MinAndMaxValue) {
    expect_table(MinValueRule(-5),
                 {{"-6", "Value must be at least -5"},
                  {"-5", kPass},
                  {"+3", kPass},
                  {"-99999999999999999999", kPass},
                  {"x", kPass}},
                 "MIN_VALUE");
    expect_table(MaxValueRule(100),
                 {{"101", "Value must be at most 100"},
                  {"+101", "Value must be at most 100"},
                  {"100", kPass},
                  {"-6", kPass},
                  {"99999999999999999999", kPass},
                  {"1e9", kPass}},
                 "MAX_VALUE");
}

TEST(ValidationRules, Uuid) {
    const std::string bad = "Invalid UUID format";
    expect_table(UuidRule(),
                 {{"123e4567-e89b-12d3-a456-426614174000", kPass},
                  {"123E4567-E89B-12D3-A456-426614174000", kPass},
                  {"{123e4567-e89b-12d3-a456-426614174000}", bad},
                  {"123e4567e89b12d3a456426614174000", bad},
                  {"123e4567-e89b-12d3-a456-42661417400g", bad},
                  {"x123e4567-e89b-12d3-a456-426614174000", bad},
                  {"", bad}},
                 "UUID");
}

TEST(ValidationRules, Base64) {
    const std::string bad = "Invalid Base64 format";
    expect_table(Base64Rule(),
                 {{"", kPass},
                  {"QUJD", kPass},
                  {"QUJ", kPass},  // no multiple-of-four test
                  {"QQ==", kPass},
                  {"a+/b=", kPass},
                  {"QQ===", bad},
                  {"QQ=A", bad},
                  {"QU JD", bad},
                  {"QUJD-_", bad}},
                 "BASE64");
}

TEST(ValidationRules, Contains) {
    expect_table(ContainsRule(""), {{"", kPass}, {"anything", kPass}});
    expect_table(ContainsRule("A"), {{"a", "Value must contain 'A'"}, {"bAb", kPass}}, "CONTAINS");
    // The substring goes into the message unchanged.
    expect_table(ContainsRule("it's \"x\""), {{"no", "Value must contain 'it's \"x\"'"}});
    expect_table(ContainsRule("\u00e9"), {{"caf\u00e9", kPass}, {"cafe", "Value must contain '\u00e9'"}});
}

TEST(ValidationRules, Email) {
    const std::string bad = "Invalid email format";
    expect_table(EmailRule(),
                 {{"user.name+tag@example.co.uk", kPass},
                  {"a%b@x-y.io", kPass},
                  {"a@b.c", bad},
                  {"a@b", bad},
                  {"@b.cd", bad},
                  {"a b@c.de", bad},
                  {"\u00e9@b.cd", bad},
                  {"a@b.c1", bad}},
                 "EMAIL");
}

TEST(ValidationRules, Alphanumeric) {
    const std::string bad = "Value must contain only alphanumeric characters";
    expect_table(AlphanumericRule(),
                 {{"abcXYZ019", kPass}, {"", bad}, {"caf\u00e9", bad}, {"a_b", bad}, {"\u0661", bad}}, "ALPHANUMERIC");
}

TEST(ValidationRules, IpAddress) {
    const std::string format = "Invalid IP address format";
    const std::string range = "IP address octet out of range";
    const IpAddressRule rule;
    expect_table(rule, {{"255.255.255.255", kPass}, {"001.002.003.004", kPass}, {"0.0.0.0", kPass}});
    expect_table(rule, {{"1.2.3", format}, {"1.2.3.4.5", format}, {"1.2.3.4 ", format}, {"1..2.3", format}},
                 "IP_ADDRESS");
    expect_table(rule, {{"256.1.1.1", range}, {"999.999.999.999", range}, {"1.1.1.256", range}}, "IP_ADDRESS_RANGE");
    // Parts in other scripts' digits cannot be read: the first part that is
    // unreadable or out of range decides the one finding.
    expect_table(rule, {{"\u0661.300.1.1", format}, {"1.2.3.\u0664", format}, {"1\u0662.1.1.1", format}}, "IP_ADDRESS");
    expect_table(rule, {{"300.\u0661.1.1", range}}, "IP_ADDRESS_RANGE");
}

TEST(ValidationRules, NotEmpty) {
    const std::string bad = "Value cannot be empty";
    expect_table(NotEmptyRule(),
                 {{"", bad},
                  {" \t\r\n\v\f", bad},
                  {"\u00a0\u00a0", bad},        // no-break spaces
                  {"\u3000\u2028\u0085", bad},  // ideographic space, line separator, next line
                  {"\u200b", kPass},            // zero-width space is not White_Space
                  {"  x  ", kPass},
                  {"\xff", kPass}},  // a stray byte is not blank
                 "NOT_EMPTY");
}

TEST(ValidationRules, LengthsCountBytes) {
    expect_table(MaxLengthRule(1), {{"\u00e9", "Value must be at most 1 characters"}, {"e", kPass}, {"", kPass}},
                 "MAX_LENGTH");
    expect_table(MinLengthRule(0), {{"", kPass}, {"abc", kPass}});
    expect_table(MinLengthRule(4), {{"\u00e9\u00e9", kPass}, {"\u00e9e", "Value must be at least 4 characters"}},
                 "MIN_LENGTH");
    expect_table(MaxLengthRule(UINT64_MAX), {{"anything", kPass}});
    expect_table(MinLengthRule(UINT64_MAX), {{"x", "Value must be at least 18446744073709551615 characters"}});
}

TEST(ValidationRules, Url) {
    const std::string bad = "Invalid URL format";
    expect_table(UrlRule(),
                 {{"https://example.com/a?b#c", kPass},
                  {"mailto:someone@example.com", kPass},
                  {"urn:isbn:0451450523", kPass},
                  {"localhost:8080", kPass},  // a scheme and a path
                  {"file:///etc/hosts", kPass},
                  {"file:", kPass},
                  {"  http://example.com \n", kPass},
                  {"ht\ttp://exa\nmple.com", kPass},
                  {"http:example.com", kPass},
                  {"http://user@host:80", kPass},
                  {"word", bad},
                  {"example.com/path", bad},
                  {"/just/a/path", bad},
                  {"1http://x", bad},
                  {"", bad},
                  {"http://", bad},
                  {"http://user@/", bad},
                  {"ws://:80", bad}},
                 "URL");
}

TEST(ValidationResults, InvalidSortsBySeverity) {
    QELTValidationError warn("w", "careful", "W");
    warn.severity = QELTValidationSeverity::Warning;
    QELTValidationError info("i", "fyi", "I");
    info.severity = QELTValidationSeverity::Info;

    auto only_info = QELTValidationResult::invalid({info, info});
    EXPECT_TRUE(only_info.is_valid);
    EXPECT_TRUE(only_info.errors.empty());
    EXPECT_TRUE(only_info.warnings.empty());

    auto mixed = QELTValidationResult::invalid(
        {warn, QELTValidationError("a", "x", "X"), info, QELTValidationError("b", "y", "Y"), warn});
    EXPECT_FALSE(mixed.is_valid);
    ASSERT_EQ(mixed.errors.size(), 2u);
    EXPECT_EQ(mixed.errors[0].field, "a");
    EXPECT_EQ(mixed.errors[1].field, "b");
    EXPECT_EQ(mixed.warnings.size(), 2u);
    EXPECT_EQ(mixed.to_string(), "Validation failed with 2 error(s): a: x, b: y");

    auto only_warnings = QELTValidationResult::invalid({warn});
    EXPECT_TRUE(only_warnings.is_valid);
    EXPECT_EQ(only_warnings.warnings.size(), 1u);
    EXPECT_EQ(only_warnings.to_string(), "Validation passed");
}

TEST(ValidationResults, AddErrorByRecordSeverity) {
    auto r = QELTValidationResult::success();
    QELTValidationError warn("w", "careful", "W");
    warn.severity = QELTValidationSeverity::Warning;
    r.add_error(warn);
    QELTValidationError info("i", "fyi", "I");
    info.severity = QELTValidationSeverity::Info;
    r.add_error(info);
    EXPECT_TRUE(r.is_valid);
    EXPECT_EQ(r.warnings.size(), 2u);
    EXPECT_EQ(r.to_string(), "Validation passed");

    r.add_error(QELTValidationError("f", "bad", "B"));
    EXPECT_FALSE(r.is_valid);
    EXPECT_EQ(r.to_string(), "Validation failed with 1 error(s): f: bad");

    EXPECT_EQ(QELTValidationResult(false).to_string(), "Validation failed with 0 error(s): ");
}

}  // namespace
}  // namespace qelt
