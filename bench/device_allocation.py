"""The device controller's find + allocate + release cycle in plain Python.

Peer of bench/device_allocation.cpp, which runs this script and prints the
ratios; it can also be run on its own. The devices are a dict by id, the best
free one is picked with `max` by the controller's score (the first among
equals), allocations are a dict from allocation id to device id. Prints one
JSON object:
  cycle_ns_<n>   best time of one cycle with n devices, in nanoseconds
"""

import json
import sys
import timeit

SIZES = (1, 10, 100, 1000, 10000)
U32 = 0xFFFFFFFF


class Device:
    __slots__ = ("id", "type", "status", "allocation", "compute_units", "memory_gb", "storage_gb", "bandwidth_gbps")

    def __init__(self, i):
        self.id = f"gpu-{i}"
        self.type = "GPU"
        self.status = "Available"
        self.allocation = None
        # What the benchmark's device i offers.
        self.compute_units = ((i + 1) * 7919) % 1000 + 100
        self.memory_gb = 1.0 + (((i + 1) * 104729) % 6400) / 100.0
        self.storage_gb = None
        self.bandwidth_gbps = None


def truncate(v):
    if not v > 0:
        return 0
    return U32 if v >= U32 else int(v)


def score(d):
    s = 100 * 100
    if d.compute_units is not None:
        s += min(d.compute_units, U32)
    if d.memory_gb is not None:
        s += truncate(d.memory_gb * 10.0)
    if d.storage_gb is not None:
        s += truncate(d.storage_gb * 5.0)
    if d.bandwidth_gbps is not None:
        s += truncate(d.bandwidth_gbps * 20.0)
    return min(s, U32)


def meets(d, need_units, need_memory):
    return d.compute_units is not None and d.compute_units >= need_units and \
        d.memory_gb is not None and d.memory_gb >= need_memory


def cycle_ns(n):
    devices = {d.id: d for d in (Device(i) for i in range(n))}
    allocations = {}

    def find(kind, need_units, need_memory):
        return max((d for d in devices.values()
                    if d.type == kind and d.status == "Available" and d.allocation is None
                    and meets(d, need_units, need_memory)), key=score, default=None)

    def allocate(device_id, allocation_id):
        if allocation_id in allocations:
            raise RuntimeError("Allocation ID already in use")
        d = devices[device_id]
        if d.status != "Available" or d.allocation is not None:
            raise RuntimeError("Device not available")
        d.allocation = allocation_id
        d.status = "Busy"
        allocations[allocation_id] = device_id

    def release(allocation_id):
        d = devices[allocations.pop(allocation_id)]
        d.allocation = None
        if d.status == "Busy":
            d.status = "Available"

    def one():
        best = find("GPU", 150, 2.0)
        allocate(best.id, "bench")
        release("bench")

    number = max(1, 200_000 // (n + 10))
    return min(timeit.repeat(one, number=number, repeat=7)) / number * 1e9


def main():
    print(json.dumps({f"cycle_ns_{n}": cycle_ns(n) for n in SIZES}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
