// The Redis cache's get and set through the cache contract, on one
// connection, with the same key and value size as redis-benchmark's GET/SET
// (3 bytes). The server comes from QELT_BENCH_REDIS_URL, else
// QELT_TEST_REDIS_URL, else redis://127.0.0.1:6379. Wall time per operation is
// what counts: every call waits on a round trip.
#include "cache/backends/redis_cache.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string bench_url() {
    for (const char* var : {"QELT_BENCH_REDIS_URL", "QELT_TEST_REDIS_URL"})
        if (const char* v = std::getenv(var); v && *v) return v;
    return "redis://127.0.0.1:6379";
}

std::shared_ptr<qelt::QELTCache> cache_or_skip(benchmark::State& state) {
    static std::shared_ptr<qelt::QELTCache> cache = [] {
        auto c = qelt::QELTRedisCache::create(bench_url());
        if (!c.ok()) std::fprintf(stderr, "%s\n", c.error().fmt().c_str());
        return c.ok() ? std::shared_ptr<qelt::QELTCache>(c.value()) : nullptr;
    }();
    if (!cache) state.SkipWithError("no Redis server");
    return cache;
}

const std::string kKey = "key:__rand_int__";  // redis-benchmark's key when -r is not given
const std::string kValue = "xxx";

void BM_RedisCacheSet(benchmark::State& state) {
    auto cache = cache_or_skip(state);
    if (!cache) return;
    for (auto _ : state) {
        auto r = cache->set(kKey, kValue, std::nullopt);
        if (!r.ok()) {
            state.SkipWithError(r.error().fmt().c_str());
            break;
        }
    }
}
BENCHMARK(BM_RedisCacheSet)->UseRealTime()->Iterations(20000);

void BM_RedisCacheGet(benchmark::State& state) {
    auto cache = cache_or_skip(state);
    if (!cache) return;
    (void)cache->set(kKey, kValue, std::nullopt);
    for (auto _ : state) benchmark::DoNotOptimize(cache->get(kKey));
}
BENCHMARK(BM_RedisCacheGet)->UseRealTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
