"""Metrics text export: qelt's registry (C++ benchmark) beside prometheus_client.

Both sides export 100 histograms that each hold 1,000 observations. qelt's
export computes exact window statistics (sorting every window); prometheus_client
writes cumulative buckets. Run after building the benchmarks:

    PYTHONPATH=<builddir>/python /usr/bin/python3 bench/observability_vs_prometheus.py <builddir>/observability_export

prometheus_client comes from Debian's python3-prometheus-client.
"""
import json
import random
import subprocess
import sys
import timeit

from prometheus_client import CollectorRegistry, Histogram, generate_latest


def prometheus_export_us():
    reg = CollectorRegistry()
    rng = random.Random(7)
    for m in range(100):
        h = Histogram(f"metric_{m}", "Benchmark metric", registry=reg)
        for _ in range(1000):
            h.observe(rng.uniform(0.0, 10.0))
    n, total = timeit.Timer(lambda: generate_latest(reg)).autorange()
    return total / n * 1e6, len(generate_latest(reg))


def qelt_export_us(binary):
    out = subprocess.run([binary, "--benchmark_filter=BM_ExportHistograms$", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[bench["time_unit"]]
    return bench["real_time"] * scale, int(bench.get("bytes", 0))


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/observability_export"
    p_us, p_bytes = prometheus_export_us()
    q_us, q_bytes = qelt_export_us(binary)
    print(f"prometheus_client generate_latest, 100 histograms x 1000 obs: {p_us:10.1f} us ({p_bytes} bytes)")
    print(f"qelt export_prometheus, 100 histograms x 1000 samples:     {q_us:10.1f} us ({q_bytes} bytes)")
    print(f"ratio qelt / prometheus_client: {q_us / p_us:.2f}")


if __name__ == "__main__":
    main()
