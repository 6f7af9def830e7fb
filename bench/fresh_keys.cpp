// What a table keyed by outside text costs to make under a key of its own:
// the key alone, on one thread and on eight at once, and the two owners
// that make one each (an in-process cache, a queue manager).
#include <benchmark/benchmark.h>

#include "cache/backends/memory_cache.hpp"
#include "core/seeded_hash.hpp"
#include "queue/queue_manager.hpp"

namespace {

void BM_FreshKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTSeededHash::with_fresh_key());
}
BENCHMARK(BM_FreshKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemoryCacheCreate(benchmark::State& state) {
    for (auto _ : state) {
        qelt::QELTMemoryCache cache;
        benchmark::DoNotOptimize(&cache);
    }
}
BENCHMARK(BM_MemoryCacheCreate);

void BM_QueueManagerCreate(benchmark::State& state) {
    const qelt::QELTQueueConfig config = qelt::QELTQueueConfig::with_memory_backend();
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTQueueManager::create(config));
}
BENCHMARK(BM_QueueManagerCreate);

}  // namespace

BENCHMARK_MAIN();
