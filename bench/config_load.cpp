// Loading a JSON configuration file of 1,000 keys (50 sections of 20 values:
// strings, integers, reals, flags and short lists) through the configuration
// manager, beside Python's json.loads + a flattening of the same file (it
// runs bench/config_load.py). The flattening alone is measured too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_loader.hpp"
#include "config/config_manager.hpp"
#include "peer.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string config_text() {
    std::string s = "{\n";
    for (int sec = 0; sec < 50; ++sec) {
        s += "  \"section_" + std::to_string(sec) + "\": {\n";
        for (int k = 0; k < 20; ++k) {
            const int n = sec * 20 + k;
            s += "    \"key_" + std::to_string(k) + "\": ";
            switch (k % 5) {
                case 0:
                    s += "\"value number " + std::to_string(n) + " of the file\"";
                    break;
                case 1:
                    s += std::to_string(n * 37);
                    break;
                case 2:
                    s += std::to_string(n) + ".25";
                    break;
                case 3:
                    s += n % 2 ? "true" : "false";
                    break;
                default:
                    s += "\"/srv/app/data/" + std::to_string(n) + ".db\"";
                    break;
            }
            s += k + 1 < 20 ? ",\n" : "\n";
        }
        s += sec + 1 < 50 ? "  },\n" : "  }\n";
    }
    return s + "}\n";
}

stdfs::path g_file;

void BM_LoadJson1000(benchmark::State& state) {
    qelt::QELTConfigManager m;
    m.add_file_source(g_file);
    for (auto _ : state) benchmark::DoNotOptimize(m.load().ok());
}
// The best of several runs, as the peer reports its best.
BENCHMARK(BM_LoadJson1000)->Repetitions(5);

void BM_FlattenJson1000(benchmark::State& state) {
    const std::string text = config_text();
    for (auto _ : state) {
        qelt::QELTConfig::Map map;
        benchmark::DoNotOptimize(qelt::flatten_json_config(text, map));
    }
}
BENCHMARK(BM_FlattenJson1000);

}  // namespace

int main(int argc, char** argv) {
    std::string tmpl = (stdfs::temp_directory_path() / "qelt-cfg-load-XXXXXX").string();
    const stdfs::path dir = ::mkdtemp(tmpl.data());
    g_file = dir / "qel.json";
    std::ofstream(g_file) << config_text();

    qelt::bench::BestRunRecorder recorder;
    const bool ran = qelt::bench::run_benchmarks(argc, argv, recorder);
    if (ran) {
        const std::string out = qelt::bench::run_peer("config_load.py", "'" + g_file.string() + "'");
        const double py_us = qelt::bench::json_number(out, "load_us");
        const double load_us = recorder.ns_per_iter["BM_LoadJson1000"] / 1000;
        if (py_us > 0 && load_us > 0)
            std::printf("\nload of 1,000 keys: qelt %.1f us, json.loads + flatten %.1f us, qelt/peer %.2f\n", load_us,
                        py_us, load_us / py_us);
    }
    stdfs::remove_all(dir);
    return ran ? 0 : 1;
}
