// The manager's own cost over the in-process backend, with and without a
// sink behind the logging facade: with none, its records cost nothing.
#include "cache/cache_manager.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/backends/memory_cache.hpp"
#include "core/log_facade.hpp"

namespace {

std::vector<std::string> make_keys() {
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back("user:" + std::to_string(i));
    return keys;
}

const std::string kValue = "payload-" + std::string(40, 'x');

void with_sink(bool on) {
    if (on)
        qelt::facade::set_sink(
            [](qelt::facade::Level, std::string_view, std::string_view m) { benchmark::DoNotOptimize(m.data()); });
    else
        qelt::facade::set_sink({});
}

void BM_BackendGet(benchmark::State& state) {
    qelt::QELTMemoryCache c;
    const auto keys = make_keys();
    for (const auto& k : keys) (void)c.set(k, "\"" + kValue + "\"", std::nullopt);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(c.get(keys[i++ % keys.size()]));
}
BENCHMARK(BM_BackendGet);

void BM_ManagerGet(benchmark::State& state) {
    with_sink(state.range(0) != 0);
    qelt::QELTCacheManager m(std::make_shared<qelt::QELTMemoryCache>());
    const auto keys = make_keys();
    for (const auto& k : keys) (void)m.set(k, kValue, std::nullopt);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(m.get(keys[i++ % keys.size()]));
    with_sink(false);
}
BENCHMARK(BM_ManagerGet)->ArgName("sink")->Arg(0)->Arg(1);

void BM_ManagerSet(benchmark::State& state) {
    with_sink(state.range(0) != 0);
    qelt::QELTCacheManager m(std::make_shared<qelt::QELTMemoryCache>());
    const auto keys = make_keys();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(m.set(keys[i++ % keys.size()], kValue, 3600));
    with_sink(false);
}
BENCHMARK(BM_ManagerSet)->ArgName("sink")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
