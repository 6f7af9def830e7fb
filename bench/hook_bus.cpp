// Registering many handlers on one hook kind, and one emission over them.
#include "hooks/hook_bus.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "config/config_manager.hpp"
#include "context/service_context.hpp"
#include "fs/file_system.hpp"
#include "log/logger.hpp"

namespace {

qelt::QELTHookHandler noop() {
    return [](const qelt::QELTServiceContext&, const qelt::QELTHookEvent&) { return qelt::QELTStatus{}; };
}

void BM_RegisterHandlers(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qelt::QELTHookBus bus;
        for (int i = 0; i < n; ++i) bus.register_handler(qelt::QELTHookKind::Startup, "h" + std::to_string(i), noop());
        benchmark::DoNotOptimize(bus.handler_count(qelt::QELTHookKind::Startup));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RegisterHandlers)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_EmitOverHandlers(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path();
    auto logger = std::move(qelt::QELTLogger::create(qelt::QELTLogConfig{}, qelt::QELTFileSystem(root))).value();
    auto ctx = qelt::QELTServiceContext::new_with(qelt::QELTFileSystem(root), std::move(logger),
                                                  qelt::QELTConfigManager(), qelt::QELTHookBus{});
    for (int i = 0; i < state.range(0); ++i) ctx.hooks().register_handler(qelt::QELTHookKind::Startup, "h", noop());
    for (auto _ : state)
        benchmark::DoNotOptimize(ctx.hooks().emit_with(qelt::QELTHookKind::Startup, ctx, std::nullopt, std::nullopt));
}
BENCHMARK(BM_EmitOverHandlers)->Arg(2)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
