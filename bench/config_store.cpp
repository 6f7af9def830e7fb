// Costs of the configuration store and loader, and of one atomic write: the
// look-ups and typed readers run on every configuration lookup, the inserts
// and the loader once per build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "fs/file_system.hpp"

namespace {

namespace stdfs = std::filesystem;

stdfs::path make_temp_dir() {
    std::string tmpl = (stdfs::temp_directory_path() / "qelt-cfg-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

qelt::QELTConfig sample_store() {
    qelt::QELTConfig c;
    for (int i = 0; i < 100; ++i) c.set("section" + std::to_string(i) + ".value", std::to_string(i * 7));
    c.set("log.max_bytes", " 10485760 ");
    c.set("log.sample_rate", "0.25");
    c.set("analytics.enabled", "Yes");
    return c;
}

void BM_GetU64(benchmark::State& state) {
    auto c = sample_store();
    for (auto _ : state) benchmark::DoNotOptimize(c.get_u64("log.max_bytes"));
}
BENCHMARK(BM_GetU64);

void BM_GetF64(benchmark::State& state) {
    auto c = sample_store();
    for (auto _ : state) benchmark::DoNotOptimize(c.get_f64("log.sample_rate"));
}
BENCHMARK(BM_GetF64);

void BM_GetBool(benchmark::State& state) {
    auto c = sample_store();
    for (auto _ : state) benchmark::DoNotOptimize(c.get_bool("analytics.enabled"));
}
BENCHMARK(BM_GetBool);

// Keys shaped like a file's flattened ones ("section12.value"), every one
// looked up in turn so no single bucket is favoured.
std::vector<std::string> dotted_keys(std::int64_t n) {
    std::vector<std::string> keys;
    for (std::int64_t i = 0; i < n; ++i) keys.push_back("section" + std::to_string(i) + ".value");
    return keys;
}

qelt::QELTConfig store_of(const std::vector<std::string>& keys) {
    qelt::QELTConfig c;
    for (const auto& k : keys) c.set(k, "42");
    return c;
}

void BM_Find(benchmark::State& state) {
    const auto keys = dotted_keys(state.range(0));
    const auto c = store_of(keys);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.find(keys[i]));
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_Find)->Arg(100)->Arg(1000);

// Keys of the same shape that are not in the store: the whole chain of the
// bucket is walked.
void BM_FindAbsent(benchmark::State& state) {
    const auto c = store_of(dotted_keys(state.range(0)));
    std::vector<std::string> absent;
    for (std::int64_t i = 0; i < state.range(0); ++i) absent.push_back("section" + std::to_string(i) + ".other");
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.find(absent[i]));
        if (++i == absent.size()) i = 0;
    }
}
BENCHMARK(BM_FindAbsent)->Arg(100)->Arg(1000);

void BM_Get(benchmark::State& state) {
    const auto keys = dotted_keys(state.range(0));
    const auto c = store_of(keys);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.get(keys[i]));
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_Get)->Arg(100)->Arg(1000);

// Building a store key by key, as the loader does: every insert and every
// growth of the bucket array.
void BM_Build(benchmark::State& state) {
    const auto keys = dotted_keys(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(store_of(keys).len());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Build)->Arg(100)->Arg(1000);

void BM_LoadFile(benchmark::State& state, const char* name, const char* text) {
    auto dir = make_temp_dir();
    std::ofstream(dir / name) << text;
    qelt::QELTConfigManager m;
    m.add_file_source(dir / name);
    for (auto _ : state) benchmark::DoNotOptimize(m.load().ok());
    stdfs::remove_all(dir);
}
const char* kYaml =
    "log:\n  level: info\n  max_bytes: 1048576\n  targets: [file, console]\nfs:\n  app_data_root: .qel\n";
const char* kToml =
    "[log]\nlevel = \"info\"\nmax_bytes = 1048576\ntargets = [\"file\", \"console\"]\n[fs]\napp_data_root = \".qel\"\n";
const char* kJson =
    R"({"log":{"level":"info","max_bytes":1048576,"targets":["file","console"]},"fs":{"app_data_root":".qel"}})";
BENCHMARK_CAPTURE(BM_LoadFile, yaml, "qel.yaml", kYaml);
BENCHMARK_CAPTURE(BM_LoadFile, toml, "qel.toml", kToml);
BENCHMARK_CAPTURE(BM_LoadFile, json, "qel.json", kJson);

void BM_AtomicWriteText(benchmark::State& state) {
    auto dir = make_temp_dir();
    qelt::QELTFileSystem fs(dir);
    std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(fs.atomic_write_text(dir / "summary.json", text).ok());
    stdfs::remove_all(dir);
}
BENCHMARK(BM_AtomicWriteText)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
