#!/usr/bin/env bash
# Installs what is missing, builds the extension module (nothing else: no tests, no benchmarks), and runs the
# example application in a fresh working folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" qelt
work="$(mktemp -d /tmp/qelt-example.XXXXXX)"
cd "$work"
echo "Working folder: $work"
PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/examples/app.py"
