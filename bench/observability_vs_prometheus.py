"""Metrics text export: qelt's registry (C++ benchmark) beside prometheus_client.

For each metric type both sides export 100 metrics that each took 1,000
observations. qelt's export shows exact window statistics (computed once per
change of a window); prometheus_client writes its running figures (cumulative
buckets for a histogram). Run after building the benchmarks:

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


def prometheus_export_us(cls, record):
    reg = CollectorRegistry()
    rng = random.Random(7)
    for m in range(100):
        metric = cls(f"metric_{m}", "Benchmark metric", registry=reg)
        for _ in range(1000):
            record(metric, rng.uniform(0.0, 10.0))
    n, total = timeit.Timer(lambda: generate_latest(reg)).autorange()
    best = min(timeit.repeat(lambda: generate_latest(reg), number=n, repeat=3))
    return best / n * 1e6


def qelt_export_us(binary, name):
    out = subprocess.run([binary, f"--benchmark_filter=BM_Export{name}$", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[bench["time_unit"]]
    return bench["real_time"] * scale


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/observability_export"
    print("export of 100 metrics x 1000 observations, microseconds per export")
    print(f"{'type':<12}{'prometheus_client':>18}{'qelt':>10}{'qelt faster by':>16}")
    for name, cls, record in TYPES:
        p_us = prometheus_export_us(cls, record)
        q_us = qelt_export_us(binary, name)
        print(f"{name:<12}{p_us:>18.1f}{q_us:>10.1f}{p_us / q_us:>15.1f}x")


if __name__ == "__main__":
    main()
