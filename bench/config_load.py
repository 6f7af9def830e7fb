"""Python's json.loads + a flattening into dotted keys, of one configuration
file read from disk each time.

Peer of bench/config_load.cpp, which runs this script with the file's path and
prints the ratio; it can also be run on its own. Prints one JSON object:
  load_us   one read + json.loads + flatten of the file, in microseconds
"""

import json
import sys
import timeit


def flatten(value, prefix, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(v, f"{prefix}.{k}" if prefix else k, out)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            flatten(v, f"{prefix}.{i}", out)
    elif isinstance(value, bool):
        out[prefix] = "true" if value else "false"
    elif value is None:
        out[prefix] = ""
    else:
        out[prefix] = str(value)


def load(path):
    with open(path, encoding="utf-8") as f:
        out = {}
        flatten(json.loads(f.read()), "", out)
        return out


def main():
    path = sys.argv[1]
    timer = timeit.Timer(lambda: load(path))
    n, _ = timer.autorange()
    best = min(timer.repeat(repeat=7, number=n)) / n
    print(json.dumps({"load_us": best * 1e6, "keys": len(load(path))}))


if __name__ == "__main__":
    main()
