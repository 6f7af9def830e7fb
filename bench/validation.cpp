// Costs of validation: one schema check of a small document (with and
// without a pattern), the static checks,
// and two worst cases that stay linear on RE2: a nested quantifier over
// 100,000 characters and the e-mail pattern over a megabyte.
#include <benchmark/benchmark.h>

#include <string>

#include "validation/schema_validator.hpp"
#include "validation/validation_runner.hpp"

namespace {

constexpr const char* kObjectSchema =
    R"({"type": "object", "required": ["name", "email", "age"], "enum": [{"name": "Ada", "email": "ada@example.com", "age": 36}]})";
constexpr const char* kObjectDoc = R"({"name": "Ada", "email": "ada@example.com", "age": 36})";
constexpr const char* kStringSchema =
    R"({"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z]+@[a-z]+\\.[a-z]{2,}$"})";
constexpr const char* kStringDoc = R"("ada@example.com")";

void BM_SchemaObject(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(kObjectSchema);
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(kObjectDoc));
}
BENCHMARK(BM_SchemaObject);

void BM_SchemaStringWithPattern(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(kStringSchema);
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(kStringDoc));
}
BENCHMARK(BM_SchemaStringWithPattern);

void BM_StaticEmail(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTValidationModule::validate_email("ada@example.com"));
}
BENCHMARK(BM_StaticEmail);

void BM_StaticUsernameFailing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTValidationModule::validate_username(""));
}
BENCHMARK(BM_StaticUsernameFailing);

void BM_NestedQuantifier100k(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(R"({"pattern": "^(a+)+$"})");
    const std::string doc = "\"" + std::string(100000, 'a') + "!\"";
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NestedQuantifier100k)->Unit(benchmark::kMillisecond);

void BM_Email1MB(benchmark::State& state) {
    const std::string value = std::string(1 << 20, 'a') + "!";
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTValidationModule::validate_email(value));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_Email1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
