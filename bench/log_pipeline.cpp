// The logger's cost to its caller and the entries per second that reach the
// log file, beside Python's logging module writing the same lines to a file
// (bench/log_pipeline.py, run at the end; ratios are printed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fs/file_system.hpp"
#include "log/logger.hpp"
#include "peer.hpp"

namespace {

namespace stdfs = std::filesystem;
using qelt::QELTLogLevel;

constexpr int kSustainedEntries = 200000;
const char* const kMessage = "kind=BeforeModulesStart module=alpha phase=start";

stdfs::path make_temp_dir() {
    std::string tmpl = (stdfs::temp_directory_path() / "qelt-log-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

std::size_t count_lines(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

qelt::QELTLogger make_logger(const stdfs::path& root, qelt::QELTLogConfig cfg = {}) {
    cfg.console_enabled = false;
    cfg.max_bytes = 0;  // no rotation: every line stays in one file
    return std::move(qelt::QELTLogger::create(cfg, qelt::QELTFileSystem(root))).value();
}

// One kept entry: level check, clock read, quoting, five fields, queue push.
void BM_LogCall(benchmark::State& state) {
    const auto root = make_temp_dir();
    {
        auto logger = make_logger(root);
        for (auto _ : state)
            benchmark::DoNotOptimize(logger.log_message(QELTLogLevel::Info, "QELT.Lifecycle", kMessage));
        state.SetItemsProcessed(state.iterations());
    }
    stdfs::remove_all(root);
}
BENCHMARK(BM_LogCall);

// An entry below the logger's level: the cheapest path.
void BM_LogCallBelowLevel(benchmark::State& state) {
    const auto root = make_temp_dir();
    {
        qelt::QELTLogConfig cfg;
        cfg.level = QELTLogLevel::Error;
        auto logger = make_logger(root, cfg);
        for (auto _ : state)
            benchmark::DoNotOptimize(logger.log_message(QELTLogLevel::Info, "QELT.Lifecycle", kMessage));
    }
    stdfs::remove_all(root);
}
BENCHMARK(BM_LogCallBelowLevel);

// From the first call until every entry is in the file: the last handle's
// final flush and join end each round.
void BM_SustainedToFile(benchmark::State& state) {
    const bool json = state.range(0) != 0;
    bool lost = false;
    for (auto _ : state) {
        const auto root = make_temp_dir();
        {
            qelt::QELTLogConfig cfg;
            cfg.json_format = json;
            auto logger = make_logger(root, cfg);
            for (int i = 0; i < kSustainedEntries; ++i)
                (void)logger.log_message(QELTLogLevel::Info, "QELT.Lifecycle", kMessage);
        }
        state.PauseTiming();
        const auto written = count_lines(root / ".qel" / "logs" / "qel.log");
        stdfs::remove_all(root);
        state.ResumeTiming();
        if (written != kSustainedEntries) {
            lost = true;
            std::fprintf(stderr, "only %zu of %d entries in the log file\n", written, kSustainedEntries);
        }
    }
    if (lost) state.SkipWithError("entries missing from the log file");
    state.SetItemsProcessed(state.iterations() * kSustainedEntries);
}
BENCHMARK(BM_SustainedToFile)->Arg(0)->Arg(1)->ArgNames({"json"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qelt::bench::BestRunRecorder recorder;
    if (!qelt::bench::run_benchmarks(argc, argv, recorder)) return 1;

    const std::string out = qelt::bench::run_peer("log_pipeline.py", std::to_string(kSustainedEntries));
    if (out.empty()) return 0;
    const double py_file_ns = qelt::bench::json_number(out, "file_call_ns");
    const double py_file_rate = qelt::bench::json_number(out, "file_entries_per_s");
    const double py_queue_ns = qelt::bench::json_number(out, "queue_call_ns");
    const double py_queue_rate = qelt::bench::json_number(out, "queue_entries_per_s");
    const double call_ns = recorder.ns_per_iter["BM_LogCall"];
    const double rate = recorder.items_per_s["BM_SustainedToFile/json:0"];

    std::printf("\nPython logging, same lines to a file (%d entries):\n", kSustainedEntries);
    std::printf("  FileHandler:  %8.0f ns per call, %10.0f entries/s to the file\n", py_file_ns, py_file_rate);
    std::printf("  QueueHandler: %8.0f ns per call, %10.0f entries/s to the file\n", py_queue_ns, py_queue_rate);
    std::printf("QELTLogger:     %8.0f ns per call, %10.0f entries/s to the file\n", call_ns, rate);
    if (call_ns > 0 && rate > 0)
        std::printf(
            "Ratios: caller cost %.1fx / %.1fx lower, throughput %.1fx / %.1fx higher "
            "(vs FileHandler / QueueHandler)\n",
            py_file_ns / call_ns, py_queue_ns / call_ns, rate / py_file_rate, rate / py_queue_rate);
    return 0;
}
