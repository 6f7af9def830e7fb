"""Metrics text export: qelt's registry (C++ benchmark) beside prometheus_client.

For each metric type both sides export 100 metrics that each took 1,000
observations, twice: with nothing changed since the last export, and after one
new observation in every metric (the observations are inside the timed loop on
both sides). qelt's export shows exact window statistics over a sliding window
(computed again only for a window that changed), measured with the samples in
two places: all in the open bucket ("open": the clock stands still) and all in
closed buckets ("closed": one-second buckets, one sample a second).
prometheus_client writes its running figures (cumulative buckets for a
histogram), the same wherever qelt keeps its samples. Ratios are qelt's time
over prometheus_client's: below 1, qelt is faster (0.5: twice as fast). Each
figure is the best of several runs. Run after building the benchmarks:

    PYTHONPATH=<builddir>/python /usr/bin/python3 bench/observability_vs_prometheus.py <builddir>/observability_export

prometheus_client comes from Debian's python3-prometheus-client.
"""
import json
import random
import subprocess
import sys
import timeit

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, Summary, generate_latest

# qelt benchmark name, prometheus_client class, how one observation is recorded
TYPES = [
    ("Counters", Counter, lambda m, v: m.inc()),
    ("Gauges", Gauge, lambda m, v: m.set(v)),
    ("Histograms", Histogram, lambda m, v: m.observe(v)),
    ("Summaries", Summary, lambda m, v: m.observe(v)),
]
PLACEMENTS = ("open", "closed")
RUNS = 5


def best_us(fn):
    n, _ = timeit.Timer(fn).autorange()
    return min(timeit.repeat(fn, number=n, repeat=RUNS)) / n * 1e6


def prometheus_registry(cls, record):
    reg = CollectorRegistry()
    rng = random.Random(7)
    metrics = [cls(f"metric_{m}", "Benchmark metric", registry=reg) for m in range(100)]
    for metric in metrics:
        for _ in range(1000):
            record(metric, rng.uniform(0.0, 10.0))
    return reg, metrics


def prometheus_export_us(cls, record):
    reg, _ = prometheus_registry(cls, record)
    return best_us(lambda: generate_latest(reg))


def prometheus_changed_us(cls, record):
    reg, metrics = prometheus_registry(cls, record)
    values = [random.Random(8).uniform(0.0, 10.0) for _ in range(997)]
    at = [0]

    def changed():
        v = values[at[0] % len(values)]
        at[0] += 1
        for metric in metrics:
            record(metric, v)
        generate_latest(reg)

    return best_us(changed)


def qelt_us(binary, name):
    out = subprocess.run([binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json",
                          f"--benchmark_repetitions={RUNS}"],
                         check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    best = min(runs, key=lambda b: b["real_time"])
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[best["time_unit"]]
    return best["real_time"] * scale


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/observability_export"
    print("export of 100 metrics x 1000 observations, microseconds per export (best of %d)" % RUNS)
    print(f"{'type':<12}{'case':<11}{'samples in':<12}{'prometheus_client':>18}{'qelt':>10}{'ratio':>8}")
    for name, cls, record in TYPES:
        for case, peer, bench in (("unchanged", prometheus_export_us, "BM_Export"),
                                  ("changed", prometheus_changed_us, "BM_ChangedExport")):
            p_us = peer(cls, record)
            for placement in PLACEMENTS:
                q_us = qelt_us(binary, f"{bench}/{name}_{placement}")
                print(f"{name:<12}{case:<11}{placement + ' bucket':<12}{p_us:>18.1f}{q_us:>10.1f}"
                      f"{q_us / p_us:>8.3f}")
    print(f"one metric of 10^6 samples, export after a change: "
          f"{qelt_us(binary, 'BM_ChangedExportMillion') / 1e3:.2f} ms")


if __name__ == "__main__":
    main()
