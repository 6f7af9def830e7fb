// One find + allocate + release cycle of the device controller (the best free
// device of a type for a requirement, allocated under an id and released by
// it) against the number of devices of that type, beside the same cycle over a
// dict of devices in plain Python (it runs bench/device_allocation.py).
//
// The cost per device visited is the cycle's growth over a registry of one
// device, spread over the extra devices (also shown: the cycle divided by the
// devices); flat means the walk is linear. Ratios qelt/Python: below 1 is faster.
#include <cstdio>
#include <string>

#include "device/device_controller.hpp"
#include "peer.hpp"

namespace {

using qelt::QELTDeviceCapabilities;
using qelt::QELTDeviceType;

constexpr long kSizes[] = {1, 10, 100, 1000, 10000};

// Device i offers what the Python peer's device i offers.
QELTDeviceCapabilities offer(long i) {
    return QELTDeviceCapabilities{}
        .with_compute_units(static_cast<std::uint64_t>(((i + 1) * 7919) % 1000 + 100))
        .with_memory_gb(1.0 + static_cast<double>(((i + 1) * 104729) % 6400) / 100.0);
}

// Most devices meet it, some do not.
QELTDeviceCapabilities requirement() { return QELTDeviceCapabilities{}.with_compute_units(150).with_memory_gb(2.0); }

void BM_FindAllocateRelease(benchmark::State& state) {
    qelt::QELTDeviceController c;
    for (long i = 0; i < state.range(0); ++i) {
        qelt::QELTDevice d("gpu-" + std::to_string(i), QELTDeviceType::GPU);
        d.set_status(qelt::QELTDeviceStatus::Available);
        c.register_device(d.with_capabilities(offer(i)));
    }
    const auto need = requirement();
    for (auto _ : state) {
        auto best = c.find_suitable_device(QELTDeviceType::GPU, need);
        if (!best || !c.allocate_device(best->id(), "bench").ok() || !c.release_device_by_allocation("bench").ok()) {
            state.SkipWithError("the cycle failed");
            break;
        }
    }
}
BENCHMARK(BM_FindAllocateRelease)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
    qelt::bench::BestRunRecorder recorder;
    if (!qelt::bench::run_benchmarks(argc, argv, recorder)) return 1;

    const std::string out = qelt::bench::run_peer("device_allocation.py");
    const auto qelt_ns = [&](long n) { return recorder.ns_per_iter["BM_FindAllocateRelease/" + std::to_string(n)]; };
    const double base = qelt_ns(1);
    const double py_base = qelt::bench::json_number(out, "cycle_ns_1");
    std::printf("\n%8s %14s %14s %12s %14s %14s %12s\n", "devices", "qelt ns/cycle", "Python ns", "qelt/Python",
                "qelt ns/device", "cycle/devices", "Python ns/dev");
    for (long n : kSizes) {
        if (n == 1) continue;
        const double q = qelt_ns(n);
        const double p = qelt::bench::json_number(out, "cycle_ns_" + std::to_string(n));
        const double extra = static_cast<double>(n - 1);
        std::printf("%8ld %14.0f %14.0f %12.2f %14.1f %14.1f %14.1f\n", n, q, p, p > 0 ? q / p : 0.0,
                    (q - base) / extra, q / static_cast<double>(n), (p - py_base) / extra);
    }
    std::printf("qelt cost per device visited, 10,000 against 10 devices: %.2fx (cycle / devices: %.2fx)\n",
                ((qelt_ns(10000) - base) / 9999.0) / ((qelt_ns(10) - base) / 9.0),
                (qelt_ns(10000) / 10000.0) / (qelt_ns(10) / 10.0));
    return 0;
}
