#!/usr/bin/env bash
# scripts/test.sh runs no test when its servers cannot start: with a port of
# theirs held by another process it stops with the start's message and a
# non-zero status before ctest runs, and leaves that process alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-test-script-test.XXXXXX)"
holder=""
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
cleanup() {
  release
  QELT_SERVICES_DIR="$work/state" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

make_test_tree "$work/tree"
failures=0
for mode in listen bind; do
  hold "$mode"
  run_test_command "$work/tree" "$work/state" "$redis" "$amqp" "$amqps" "$epmd" "$dist"
  if [ "$status" = 0 ] || [ -e "$work/ran" ]; then
    echo "FAIL ($mode): scripts/test.sh went on to its tests (status $status) though port $redis was held:"
    cat "$work/ran" "$work/err" 2>/dev/null || true
    failures=$((failures + 1))
  elif ! grep -q "port $redis (QELT_REDIS_PORT)" "$work/err"; then
    echo "FAIL ($mode): scripts/test.sh stopped (status $status) without naming the held port:"
    cat "$work/err"
    failures=$((failures + 1))
  elif ! kill -0 "$holder" 2>/dev/null; then
    echo "FAIL ($mode): the holder of the port was ended"
    failures=$((failures + 1))
  else
    echo "ok ($mode): status $status, no test ran: $(grep -m1 "port $redis" "$work/err")"
  fi
  release
  rm -f "$work/ran"
done
exit "$failures"
