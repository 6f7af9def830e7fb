#!/usr/bin/env bash
# scripts/test.sh runs no test when its servers cannot start: with a port of
# theirs held by another process it stops with the start's message and a
# non-zero status before ctest runs, and leaves that process alone. Interrupted
# (Ctrl+C) while its servers start or while its tests run, it leaves no
# server behind.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-test-script-test.XXXXXX)"
holder=""
job=""
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
cleanup() {
  set +e
  release
  [ -z "$job" ] || kill -9 -- -"$job" 2>/dev/null
  QELT_SERVICES_DIR="$work/state" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
  # What a faulty run left running.
  sweep "$work"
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

# Ctrl+C (SIGINT to the process group) while rabbitmqctl waits for the node,
# and while the tests run.
state="$work/state"
rabbit_waited_for() { rabbitmqctl_waits "$state"; }
tests_run() { [ -e "$work/ran" ]; }
for moment in rabbit_waited_for tests_run; do
  hold bind
  release
  ports=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
  spawn env -u CI -u QELT_TEST_REDIS_URL -u QELT_TEST_AMQP_URL -u QELT_TEST_AMQPS_URL -u QELT_TEST_AMQP_CA \
    PATH="$work/bin:$PATH" CTEST_HOLDS=1 QELT_SERVICES_DIR="$state" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" \
    QELT_AMQPS_PORT="$amqps" QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
    "$work/tree/scripts/test.sh" >"$work/out" 2>"$work/err"
  if ! wait_until 120 "$moment"; then
    echo "FAIL ($moment): scripts/test.sh never got there:"
    kill -9 -- -"$job" 2>/dev/null || true
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
    continue
  fi
  interrupt INT
  job=""
  if [ "$status" = 0 ]; then
    echo "FAIL ($moment): scripts/test.sh ended with status 0 after SIGINT"
    failures=$((failures + 1))
  elif ! nothing_left "$moment" "SIGINT (status $status)" "$state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
  tidy "$state"
  rm -f "$work/ran"
done
exit "$failures"
