// Cost of running a call through the per-call runtime compared with a bare
// call, and of a call that spawns one task.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/runtime.hpp"

namespace {

int noop(int x) { return x + 1; }

void BM_BareCall(benchmark::State& state) {
    int x = 0;
    for (auto _ : state) {
        x = noop(x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_BareCall);

void BM_BlockOnNewRuntime(benchmark::State& state) {
    int x = 0;
    for (auto _ : state) {
        auto out = qelt::block_on_new_runtime([&] { return noop(x); });
        x = out.value();
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_BlockOnNewRuntime);

void BM_BlockOnNewRuntimeWithTask(benchmark::State& state) {
    for (auto _ : state) {
        auto out =
            qelt::block_on_new_runtime([] { return qelt::QELTRuntime::current()->spawn([](asio::io_context&) {}); });
        benchmark::DoNotOptimize(out.value());
    }
}
BENCHMARK(BM_BlockOnNewRuntimeWithTask);

}  // namespace

BENCHMARK_MAIN();
