#!/usr/bin/env bash
# An interrupt (SIGINT as from Ctrl+C, SIGTERM or SIGHUP, sent to the
# start's process group as a terminal sends it) at any moment of
# scripts/services.sh start ends the start, which stops what it had started:
# no process of it and none of its ports remain, nor its state folder. A stop
# cannot be interrupted: it ends all the start made however often Ctrl+C is
# pressed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-services-interrupt-test.XXXXXX)"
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
  for state in "$work"/state.*; do
    [ -e "$state" ] && QELT_SERVICES_DIR="$state" "$root/scripts/services.sh" stop >/dev/null 2>&1
  done
  sweep "$work"
  rm -rf "$work"
}
trap cleanup EXIT

# The moments: the record is written (nothing runs yet), Redis was started,
# and rabbitmqctl waits for the booting node.
record_written() { [ -e "$state/services.env" ]; }
redis_started() { [ -e "$state/redis.pid" ]; }
rabbit_waited_for() { rabbitmqctl_waits "$state"; }

failures=0
cases=("INT rabbit_waited_for" "TERM record_written" "HUP redis_started")
n=0
for case in "${cases[@]}"; do
  read -r signal moment <<<"$case"
  state="$work/state.$((++n))"
  hold bind
  release
  ports=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
  spawn env QELT_SERVICES_DIR="$state" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
    QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" "$root/scripts/services.sh" start >"$work/out" 2>"$work/err"
  if ! wait_for "$moment"; then
    echo "FAIL ($case): the start never reached that moment:"
    kill -9 -- -"$job" 2>/dev/null || true
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
    continue
  fi
  interrupt "$signal"
  job=""
  if [ "$status" = 0 ] || [ -s "$work/out" ]; then
    echo "FAIL ($case): the start went on and succeeded after SIG$signal (status $status)"
    failures=$((failures + 1))
  elif ! nothing_left "$case" "SIG$signal (status $status)" "$state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
  tidy "$state"
done

# A stop given Ctrl+C twice while it waits for the state folder (held here,
# as a start or stop under way there holds it), and once more as the folder
# is freed: it goes on, and ends all the start made.
state="$work/state.stop"
hold bind
release
ports=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
status=0
env QELT_SERVICES_DIR="$state" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
  QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" timeout 300 "$root/scripts/services.sh" start \
  >"$work/out" 2>"$work/err" || status=$?
if [ "$status" != 0 ]; then
  echo "FAIL (stop): the start failed (status $status):"
  cat "$work/err"
  failures=$((failures + 1))
else
  lock_folder "$state"
  spawn env QELT_SERVICES_DIR="$state" "$root/scripts/services.sh" stop >"$work/out" 2>"$work/err"
  stop_ctrl_c_twice stop || failures=$((failures + 1))
  interrupt INT
  job=""
  if [ "$status" != 0 ]; then
    echo "FAIL (stop): Ctrl+C ended the stop (status $status):"
    cat "$work/err"
    failures=$((failures + 1))
    nothing_left stop "Ctrl+C three times (status $status)" "$state" "${ports[@]}" || true
  elif ! nothing_left stop "Ctrl+C three times (status $status)" "$state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
fi
tidy "$state"
exit "$failures"
