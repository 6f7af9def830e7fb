#!/usr/bin/env bash
# The extension module exports its initialiser and nothing of its own.
set -euo pipefail
module="$1"
exported="$(nm -D --defined-only "$module" | awk '{print $NF}' | sort)"
if [ "$exported" != "PyInit_qelt" ]; then
  echo "FAIL: $(wc -l <<<"$exported") exported symbols, expected PyInit_qelt alone; the first of them:"
  head -20 <<<"$exported"
  exit 1
fi
echo "ok: $module exports PyInit_qelt alone"
