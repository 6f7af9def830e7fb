// What the benchmarks that compare against a Python peer share: a reporter
// keeping each benchmark's best repetition, and reading the peer's figures
// from the one-line JSON it prints.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qelt::bench {

// Keeps the best repetition of each benchmark (the Python peer reports its
// best run too), so a busy machine skews both alike. Keyed by the function's
// name and its arguments, if any: "BM_LogCall", "BM_SustainedToFile/json:0".
class BestRunRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            auto [at, fresh] = ns_per_iter.try_emplace(key, ns);
            if (!fresh) at->second = std::min(at->second, ns);
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            double& best = items_per_s[key];
            best = std::max(best, it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> items_per_s;
    std::map<std::string, double> ns_per_iter;
};

// Runs the benchmarks the command line selects into `recorder`; false when
// the command line holds an argument the library does not know.
inline bool run_benchmarks(int& argc, char** argv, BestRunRecorder& recorder) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    return true;
}

// The number after `"key":` in the peer's output, or 0 when it is missing.
inline double json_number(const std::string& text, const std::string& key) {
    const auto at = text.find("\"" + key + "\":");
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + key.size() + 3));
}

// Runs the Python peer `script` beside this benchmark's source with Debian's
// interpreter and the given arguments (each quoted), and returns what it
// printed; empty when it could not run.
inline std::string run_peer(const std::string& script, const std::string& args = {}) {
    // The build names this folder: __FILE__ may be relative to the build
    // folder (ccache rewrites it), and the benchmark may run from anywhere.
    const auto path = std::filesystem::path(QELT_BENCH_DIR) / script;
    const std::string cmd = "/usr/bin/python3 '" + path.string() + "'" + (args.empty() ? "" : " " + args);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    if (out.empty()) std::printf("\nPython peer not run (%s)\n", path.c_str());
    return out;
}

}  // namespace qelt::bench
