#!/usr/bin/env bash
# scripts/test.sh runs no test when its servers cannot start: with a port of
# theirs held by another process it stops with the start's message and a
# non-zero status before ctest runs, and leaves that process alone. A relative
# QELT_SERVICES_DIR names a folder in the caller's working folder. Interrupted
# (Ctrl+C) while its servers start or while its tests run, once or again and
# again, it leaves no server behind. Sent SIGINT alone while its build runs,
# or while it reads what a program of its printed, it ends there, starting no
# server.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-test-script-test.XXXXXX)"
holder=""
job=""
locker=""
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
cleanup() {
  set +e
  release
  unlock_folder
  [ -z "$job" ] || kill -9 -- -"$job" 2>/dev/null
  for state in "$work/state" "$work/state folder"; do
    QELT_SERVICES_DIR="$state" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
  done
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

# test.sh works from the checkout's root; a relative state folder is still
# the caller's: here one open to others, which the start refuses by its full
# name, making nothing under the checkout.
mkdir -p "$work/caller/relative"
chmod 755 "$work/caller/relative"
hold bind
cd "$work/caller"
run_test_command "$work/tree" relative "$redis" "$amqp" "$amqps" "$epmd" "$dist"
cd "$work"
if [ "$status" = 0 ] || [ -e "$work/ran" ]; then
  echo "FAIL (relative): scripts/test.sh went on to its tests (status $status) in a folder open to others:"
  cat "$work/err"
  failures=$((failures + 1))
elif ! grep -qF "$work/caller/relative is not a folder of this user's alone" "$work/err" ||
  [ -e "$work/tree/relative" ]; then
  echo "FAIL (relative): scripts/test.sh did not take the relative state folder in the caller's folder" \
    "(status $status; under the checkout: $(ls -d "$work/tree/relative" 2>/dev/null || echo nothing)):"
  cat "$work/err"
  failures=$((failures + 1))
else
  echo "ok (relative): $(head -1 "$work/err")"
fi
release
rm -rf "$work/ran" "$work/tree/relative"

# SIGINT to test.sh alone, as `kill -INT PID` sends it, while its build runs
# (a build that waits for a file): the build, which did not take it, ends
# normally, and test.sh ends there with status 130, starting no server and
# running no test.
make_test_tree "$work/slow"
printf '#!/bin/sh\n: >"%s/building"\nwhile [ ! -e "%s/built" ]; do sleep 0.05; done\n' "$work" "$work" \
  >"$work/slow/scripts/build.sh"
building() { [ -e "$work/building" ]; }
free_ports
spawn env -u CI -u QELT_TEST_REDIS_URL -u QELT_TEST_AMQP_URL -u QELT_TEST_AMQPS_URL -u QELT_TEST_AMQP_CA \
  PATH="$work/bin:$PATH" QELT_SERVICES_DIR="$work/state" "${port_env[@]}" \
  "$work/slow/scripts/test.sh" >"$work/out" 2>"$work/err"
if ! wait_for building; then
  echo "FAIL (SIGINT during the build): scripts/test.sh never got there:"
  cat "$work/out" "$work/err"
  failures=$((failures + 1))
else
  kill -INT "$job"
  wait_until 30 sigint_taken || true
  : >"$work/built"
  wait_until 180 job_ended || kill -9 -- -"$job" 2>/dev/null || true
  status=0
  { wait "$job"; } 2>/dev/null || status=$?
  if [ "$status" != 130 ] || [ -e "$work/ran" ]; then
    echo "FAIL (SIGINT during the build): status $status, not 130; tests run: $(cat "$work/ran" 2>/dev/null || echo none)"
    cat "$work/err"
    failures=$((failures + 1))
  elif ! nothing_left "SIGINT during the build" "status $status, no test ran" "$work/state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
fi
job=""
tidy "$work/state"
rm -f "$work/ran"

# SIGINT to test.sh alone while it waits for a program whose output it reads
# in $(...) to end, that output read in full: dirname, naming the checkout,
# here one that closes its output and then waits until the signal was sent.
# bash takes a SIGINT that comes then for the program's and drops it, and a
# run that relied on it went on to start the servers and run every test.
# test.sh ends with status 130, starting no server and running no test.
slow_program "$work/slow" dirname
free_ports
spawn env -u CI -u QELT_TEST_REDIS_URL -u QELT_TEST_AMQP_URL -u QELT_TEST_AMQPS_URL -u QELT_TEST_AMQP_CA \
  PATH="$work/slow:$work/bin:$PATH" QELT_SERVICES_DIR="$work/state" "${port_env[@]}" \
  "$work/tree/scripts/test.sh" >"$work/out" 2>"$work/err"
if ! sigint_as_program_ends "SIGINT while dirname ends"; then
  failures=$((failures + 1))
elif [ "$status" != 130 ] || [ -e "$work/ran" ]; then
  echo "FAIL (SIGINT while dirname ends): status $status, not 130; tests run:" \
    "$(cat "$work/ran" 2>/dev/null || echo none)"
  cat "$work/err"
  failures=$((failures + 1))
elif ! nothing_left "SIGINT while dirname ends" "status $status, no test ran" "$work/state" "${ports[@]}"; then
  failures=$((failures + 1))
fi
job=""
tidy "$work/state"
rm -f "$work/ran"

# Ctrl+C (SIGINT to the process group) while rabbitmqctl waits for the node,
# and while the tests run; then Ctrl+C while the tests run and again, twice
# while the stop test.sh runs on its way out waits for the state folder (held
# here, as a start or stop under way there holds it) and once as the folder is
# freed: the stop goes on, and ends all. The state folder's name has a space,
# which the test variables naming files in it keep.
state="$work/state folder"
rabbit_waited_for() { rabbitmqctl_waits "$state"; }
tests_run() { [ -e "$work/ran" ]; }
for moment in rabbit_waited_for tests_run tests_run_twice; do
  free_ports
  spawn env -u CI -u QELT_TEST_REDIS_URL -u QELT_TEST_AMQP_URL -u QELT_TEST_AMQPS_URL -u QELT_TEST_AMQP_CA \
    PATH="$work/bin:$PATH" CTEST_HOLDS=1 QELT_SERVICES_DIR="$state" "${port_env[@]}" \
    "$work/tree/scripts/test.sh" >"$work/out" 2>"$work/err"
  if ! wait_for "${moment%_twice}"; then
    echo "FAIL ($moment): scripts/test.sh never got there:"
    kill -9 -- -"$job" 2>/dev/null || true
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
    continue
  fi
  if [ "$moment" = tests_run_twice ]; then
    lock_folder "$state"
    kill -INT -- -"$job"
    stop_ctrl_c_twice "$moment" || failures=$((failures + 1))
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
