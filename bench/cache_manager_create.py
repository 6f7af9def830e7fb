"""Making a QELTCacheManager from Python, alone or beside another build.

Run as: PYTHONPATH=build/python /usr/bin/python3 bench/cache_manager_create.py [OTHER_MODULE]
Prints the median cost of QELTCacheManager() (made and dropped). Given the
path of another build's qelt extension module, loads it beside this one in
the same process, times the two in turns (the order swapped every round, so
neither always runs on a warmer cache) and prints the ratio this / other,
of the medians and the median of the per-round ratios.
"""

import importlib.machinery
import importlib.util
import statistics
import sys
import time

import qelt

ROUNDS = 301
PER_ROUND = 200


def load_other(path):
    loader = importlib.machinery.ExtensionFileLoader("qelt", path)
    spec = importlib.util.spec_from_file_location("qelt", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def per_call_ns(make):
    start = time.perf_counter_ns()
    for _ in range(PER_ROUND):
        make()
    return (time.perf_counter_ns() - start) / PER_ROUND


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    makers = [qelt.QELTCacheManager]
    if len(argv) == 2:
        other = load_other(argv[1])
        if other.QELTCacheManager is qelt.QELTCacheManager:
            print(f"{argv[1]} is this build's module", file=sys.stderr)
            return 2
        makers.append(other.QELTCacheManager)
    for make in makers:
        per_call_ns(make)
    times = [[] for _ in makers]
    for r in range(ROUNDS):
        order = range(len(makers)) if r % 2 == 0 else reversed(range(len(makers)))
        for i in order:
            times[i].append(per_call_ns(makers[i]))
    this = statistics.median(times[0])
    print(f"QELTCacheManager(): {this:.0f} ns (median of {ROUNDS} rounds of {PER_ROUND})")
    if len(makers) == 2:
        other_ns = statistics.median(times[1])
        rounds = statistics.median(a / b for a, b in zip(times[0], times[1]))
        print(f"other build:        {other_ns:.0f} ns")
        print(f"this / other: {this / other_ns:.2f} (medians), {rounds:.2f} (median of per-round ratios)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
