"""A first qelt application.

Three modules describe an application: `database` is critical and has a high
priority; `cache` (synchronous) and `api` (asynchronous) depend on it. The
builder adds the two built-in modules (log analytics and the lifecycle
observer), orders everything by dependencies and priority, and the runtime
takes the application once through init, start and shutdown, announcing every
stage on the hook bus. Run it from an empty folder: it writes under ./.qel.
"""
import json
import pathlib

import qelt


def module(name, kind=qelt.QELTPythonServiceModule, *, priority=0, critical=False, depends_on=()):
    m = kind(name)
    m.priority = priority
    m.is_critical = critical
    m.dependencies = list(depends_on)
    return m


builder = qelt.QELTAppBuilder()
builder.with_module(module("database", priority=10, critical=True))
builder.with_module(module("cache", depends_on=["database"]))
builder.with_async_module(module("api", qelt.QELTPythonAsyncServiceModule, depends_on=["database"]))

runtime = builder.build()
print("run() returned:", runtime.run())

summary_path = pathlib.Path(".qel/observability/lifecycle_analytics.json")
summary = json.loads(summary_path.read_text())
print(f"\nLifecycle summary ({summary_path.resolve()}):")
print("  events in all:", summary["total_events"])
for section in ("per_kind", "per_module", "per_phase"):
    print(f"  {section}:")
    for key, count in summary[section].items():
        print(f"    {key}: {count}")

# Dropping the runtime drops the last handle on its logger, which writes what
# is still queued and ends the logger's thread.
del runtime
log_path = pathlib.Path(".qel/logs/qel.log")
lines = log_path.read_text().splitlines()
# The start pass announces every module, in the order the builder gave them.
order = [line.split("module=")[1].split()[0] for line in lines if "phase=start\"" in line]
print(f"\nLog file ({log_path.resolve()}): {len(lines)} lines")
print("  module order:", ", ".join(order))

broken = qelt.QELTAppBuilder()
broken.with_module(module("reports", depends_on=["billing"]))
try:
    broken.build()
except RuntimeError as error:
    print("\nA build with a missing dependency fails:", error)
