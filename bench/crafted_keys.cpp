// Tables keyed by outside text against keys crafted offline to share one
// standard-library hash value, beside keys of the same length drawn at
// random: receiving every message of an AMQP queue and then acknowledging
// each by id (the consumer's id index), and listing a Redis cache's keys
// (and a hybrid cache's, which merges both tiers' lists). With a hash the
// key's author cannot predict the two cost the same; with the standard one
// each crafted key costs a walk through all the others.
//
// Count: QELT_BENCH_CRAFTED_KEYS (default 16,384). Broker: QELT_TEST_AMQP_URL;
// Redis: QELT_BENCH_REDIS_URL, else QELT_TEST_REDIS_URL (its "qelt:cache:*"
// names are cleared before and after each run, so use a server of your own).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/cpp/core/std_hash_collisions.hpp"
#include "cache/backends/hybrid_cache.hpp"
#include "cache/backends/redis_cache.hpp"
#include "core/uuid.hpp"
#include "peer.hpp"
#include "queue/backends/amqp_queue.hpp"

namespace {

std::size_t key_count() {
    if (const char* v = std::getenv("QELT_BENCH_CRAFTED_KEYS"); v && *v) return std::strtoull(v, nullptr, 10);
    return 16384;
}

const char* env_url(std::initializer_list<const char*> vars) {
    for (const char* var : vars)
        if (const char* v = std::getenv(var); v && *v) return v;
    return nullptr;
}

// The crafted texts, or as many of the same length with random endings.
std::vector<std::string> keys_for(std::string_view prefix, std::size_t n, bool crafted) {
    std::vector<std::string> keys = qelt::test::std_hash_collisions(prefix, n);
    if (crafted) return keys;
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> printable(0x20, 0x7e);
    for (auto& k : keys)
        for (std::size_t i = k.size() - 16; i < k.size(); ++i) k[i] = static_cast<char>(printable(rng));
    return keys;
}

void BM_AmqpReceiveThenAckAll(benchmark::State& state) {
    const char* url = env_url({"QELT_TEST_AMQP_URL"});
    if (!url) return state.SkipWithError("QELT_TEST_AMQP_URL unset");
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string> ids = keys_for("crafted-", n, state.range(1) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto q = qelt::QELTRabbitMQQueue::create("qelt-bench-crafted-" + qelt::new_uuid_v4(), url);
        if (!q) return state.SkipWithError(q.error().fmt().c_str());
        auto producer = std::move((*q)->create_producer()).value();
        std::vector<qelt::QELTQueueMessage> batch;
        for (const auto& id : ids) {
            auto m = qelt::QELTQueueMessage::create("x");
            m.id = id;
            batch.push_back(std::move(m));
        }
        if (!producer->send_batch(std::move(batch))) return state.SkipWithError("send failed");
        auto consumer = std::move((*q)->create_consumer("bench")).value();
        state.ResumeTiming();
        // Every delivery is held before the first ack, as a consumer that
        // takes a batch and settles it afterwards holds them.
        for (std::size_t i = 0; i < n; ++i) {
            auto m = consumer->receive();
            if (!m || !m->has_value()) return state.SkipWithError("receive failed");
        }
        for (const auto& id : ids)
            if (!consumer->ack(id)) return state.SkipWithError("ack failed");
        state.PauseTiming();
        consumer.reset();
        (void)(*q)->delete_queue();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <class Cache>
void BM_CacheKeys(benchmark::State& state) {
    const char* url = env_url({"QELT_BENCH_REDIS_URL", "QELT_TEST_REDIS_URL"});
    if (!url) return state.SkipWithError("no Redis URL");
    auto made = Cache::create(url);
    if (!made.ok()) return state.SkipWithError(made.error().fmt().c_str());
    auto cache = std::move(made).value();
    const auto n = static_cast<std::size_t>(state.range(0));
    (void)cache->clear();
    for (const auto& k : keys_for("qelt:cache:", n, state.range(1) != 0))
        if (!cache->set(k, "v", std::nullopt).ok()) return state.SkipWithError("set failed");
    for (auto _ : state) {
        auto listed = cache->keys();
        if (!listed.ok() || listed.value().size() != n) return state.SkipWithError("keys failed");
    }
    (void)cache->clear();
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
    const auto n = static_cast<std::int64_t>(key_count());
    for (std::int64_t crafted : {0, 1}) {
        benchmark::RegisterBenchmark("BM_AmqpReceiveThenAckAll", BM_AmqpReceiveThenAckAll)
            ->Args({n, crafted})
            ->Iterations(1)
            ->Repetitions(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_RedisCacheKeys", BM_CacheKeys<qelt::QELTRedisCache>)
            ->Args({n, crafted})
            ->Iterations(1)
            ->Repetitions(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_HybridCacheKeys", BM_CacheKeys<qelt::QELTHybridCache>)
            ->Args({n, crafted})
            ->Iterations(1)
            ->Repetitions(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    qelt::bench::BestRunRecorder recorder;
    if (!qelt::bench::run_benchmarks(argc, argv, recorder)) return 1;

    std::printf("\n%-26s %14s %14s %8s\n", "", "random ms", "crafted ms", "ratio");
    for (const char* name : {"BM_AmqpReceiveThenAckAll", "BM_RedisCacheKeys", "BM_HybridCacheKeys"}) {
        const std::string base = std::string(name) + "/" + std::to_string(n) + "/";
        const double plain = recorder.ns_per_iter[base + "0"] / 1e6;
        const double crafted = recorder.ns_per_iter[base + "1"] / 1e6;
        if (plain > 0 && crafted > 0)
            std::printf("%-26s %14.1f %14.1f %7.1fx\n", name, plain, crafted, crafted / plain);
    }
    return 0;
}
