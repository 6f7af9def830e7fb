// The rule contract and the fourteen rules. A rule tests one text value and
// makes at most one finding (field "value", severity Error). Rules are
// immutable and shared: one object may sit in many rule lists and be used
// from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "validation/validation_result.hpp"

namespace qelt {

class QELTValidationRule {
public:
    virtual ~QELTValidationRule() = default;
    // The finding for `value`, or nullopt when it passes.
    virtual std::optional<QELTValidationError> validate(std::string_view value) const = 0;
    virtual std::string_view name() const = 0;
};

using QELTValidationRulePtr = std::shared_ptr<const QELTValidationRule>;

#define QELT_PLAIN_RULE(Type)                                                         \
    class Type final : public QELTValidationRule {                                    \
    public:                                                                           \
        std::optional<QELTValidationError> validate(std::string_view) const override; \
        std::string_view name() const override;                                       \
    };

// An absolute URL without a base URL.
QELT_PLAIN_RULE(UrlRule)
// 8-4-4-4-12 hexadecimal digits, either case.
QELT_PLAIN_RULE(UuidRule)
QELT_PLAIN_RULE(EmailRule)
// The Base64 alphabet with at most two "=" at the end; no length test.
QELT_PLAIN_RULE(Base64Rule)
// An optional "-", digits of any script, an optional fraction.
QELT_PLAIN_RULE(NumericRule)
// Something besides White_Space characters.
QELT_PLAIN_RULE(NotEmptyRule)
// Four dot-separated groups of one to three digits, each at most 255.
QELT_PLAIN_RULE(IpAddressRule)
// ASCII letters and digits only, at least one.
QELT_PLAIN_RULE(AlphanumericRule)

#undef QELT_PLAIN_RULE

// The integer rules pass every value that is not a signed 64-bit integer in
// text (optional sign, ASCII digits, nothing else).
class RangeRule final : public QELTValidationRule {
public:
    RangeRule(std::int64_t min, std::int64_t max) : min_(min), max_(max) {}
    std::optional<QELTValidationError> validate(std::string_view) const override;
    std::string_view name() const override;

private:
    std::int64_t min_, max_;
};

class MinValueRule final : public QELTValidationRule {
public:
    explicit MinValueRule(std::int64_t min) : min_(min) {}
    std::optional<QELTValidationError> validate(std::string_view) const override;
    std::string_view name() const override;

private:
    std::int64_t min_;
};

class MaxValueRule final : public QELTValidationRule {
public:
    explicit MaxValueRule(std::int64_t max) : max_(max) {}
    std::optional<QELTValidationError> validate(std::string_view) const override;
    std::string_view name() const override;

private:
    std::int64_t max_;
};

// Lengths are counted in bytes of UTF-8.
class MinLengthRule final : public QELTValidationRule {
public:
    explicit MinLengthRule(std::uint64_t min) : min_(min) {}
    std::optional<QELTValidationError> validate(std::string_view) const override;
    std::string_view name() const override;

private:
    std::uint64_t min_;
};

class MaxLengthRule final : public QELTValidationRule {
public:
    explicit MaxLengthRule(std::uint64_t max) : max_(max) {}
    std::optional<QELTValidationError> validate(std::string_view) const override;
    std::string_view name() const override;

private:
    std::uint64_t max_;
};

// Exact, case-sensitive substring test.
class ContainsRule final : public QELTValidationRule {
public:
    explicit ContainsRule(std::string substring) : substring_(std::move(substring)) {}
    std::optional<QELTValidationError> validate(std::string_view) const override;
    std::string_view name() const override;

private:
    std::string substring_;
};

// The parameterless rules, built once per process and shared.
namespace shared_rules {
QELTValidationRulePtr url();
QELTValidationRulePtr uuid();
QELTValidationRulePtr email();
QELTValidationRulePtr base64();
QELTValidationRulePtr numeric();
QELTValidationRulePtr not_empty();
QELTValidationRulePtr ip_address();
QELTValidationRulePtr alphanumeric();
}  // namespace shared_rules

}  // namespace qelt
