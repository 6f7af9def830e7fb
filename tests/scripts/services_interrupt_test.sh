#!/usr/bin/env bash
# An interrupt (SIGINT as from Ctrl+C, SIGTERM or SIGHUP, sent to the
# start's process group as a terminal sends it) at any moment of
# scripts/services.sh start ends the start, which stops what it had started:
# no process of it and none of its ports remain, nor its state folder. So does
# SIGINT sent to the start's own process alone, from its first moment on. A
# stop cannot be interrupted: it ends all the start made however often Ctrl+C
# is pressed.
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
  free_ports
  spawn env QELT_SERVICES_DIR="$state" "${port_env[@]}" "$root/scripts/services.sh" start >"$work/out" 2>"$work/err"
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

# SIGINT to the start's own process alone, as `kill -INT PID` sends it (no
# program of the script's takes it too, as with Ctrl+C): at once, as soon as
# the script runs a program of its own, as soon as its state folder is there,
# and fixed moments on, closely spaced through the first tenth of a second,
# while the script runs one short program after another (bash could lose a
# SIGINT then, fail to read its trap, or loop forever taking it). The start
# ends with status 130, saying so (unless the signal came before anything
# began, and ended it), and leaves nothing.
early_moments=(at_once program_runs folder_made 0.01 0.02 0.03 0.04 0.05 0.06 0.07 0.08 0.1 0.2 0.3)
free_ports
state="$work/state.early"
for moment in "${early_moments[@]}"; do
  read -r status how < <(env QELT_SERVICES_DIR="$state" "${port_env[@]}" /usr/bin/python3 -I -c '
import os, signal, subprocess, sys, time
moment, state, out, err, script = sys.argv[1:]
signal.signal(signal.SIGINT, signal.SIG_DFL)
with open(out, "w") as o, open(err, "w") as e:
    p = subprocess.Popen([script, "start"], stdout=o, stderr=e, start_new_session=True)
began = time.monotonic()


def reached():
    if moment == "at_once":
        return True
    if moment == "program_runs":
        try:
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                return f.read().strip() != ""
        except OSError:
            return True
    if moment == "folder_made":
        return os.path.exists(state)
    return time.monotonic() >= began + float(moment)


# No pause between looks: a moment may last a millisecond.
while not reached() and p.poll() is None:
    pass
p.send_signal(signal.SIGINT)
try:
    code = p.wait(180)
except subprocess.TimeoutExpired:
    os.killpg(p.pid, signal.SIGKILL)
    code = p.wait()
print(128 - code if code < 0 else code, "signal" if code < 0 else "exit")
' "$moment" "$state" "$work/out" "$work/err" "$root/scripts/services.sh")
  if [ "$status" != 130 ] || [ -s "$work/out" ]; then
    echo "FAIL (SIGINT $moment): the start ended with status $status, not 130 (exports written: $(wc -l <"$work/out")):"
    cat "$work/err"
    failures=$((failures + 1))
  elif [ "$how" = exit ] && ! grep -q "SIGINT interrupted the start" "$work/err"; then
    echo "FAIL (SIGINT $moment): the start did not say it was interrupted:"
    cat "$work/err"
    failures=$((failures + 1))
  elif ! nothing_left "SIGINT $moment" "status $status ($how)" "$state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
  tidy "$state"
done

# SIGKILL to the start's own process alone once Redis was started, as when
# its caller kills it outright (`timeout -k`): what it ran does not go on
# alone but ends as on SIGTERM, saying so, and leaves nothing.
state="$work/state.kill"
free_ports
spawn env QELT_SERVICES_DIR="$state" "${port_env[@]}" "$root/scripts/services.sh" start >"$work/out" 2>"$work/err"
left_nothing() { [ -z "$(leftovers "$state" "${ports[@]}")" ] && [ ! -e "$state" ]; }
if ! wait_for redis_started; then
  echo "FAIL (SIGKILL): the start never reached that moment:"
  kill -9 -- -"$job" 2>/dev/null || true
  cat "$work/out" "$work/err"
  failures=$((failures + 1))
else
  kill -KILL "$job"
  { wait "$job"; } 2>/dev/null || true
  wait_until 180 left_nothing || true
  if [ -s "$work/out" ] || ! grep -q "SIGTERM interrupted the start" "$work/err"; then
    echo "FAIL (SIGKILL): the start went on, or did not say it was interrupted (exports written:" \
      "$(wc -l <"$work/out")):"
    cat "$work/err"
    failures=$((failures + 1))
  elif ! nothing_left SIGKILL "SIGKILL to the start's own process" "$state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
fi
job=""
tidy "$state"

# SIGINT to the start's own process alone while the script waits for a
# program whose output it reads in $(...) to end, that output read in full:
# `id -u`, here one that closes its output and then waits until the signal
# was sent. bash takes a SIGINT that comes then for the program's and drops
# it, and a start that relied on it went on to start every server. The start
# ends with status 130, saying so, and leaves nothing.
slow_program "$work/slow" id
state="$work/state.slow-id"
free_ports
spawn env PATH="$work/slow:$PATH" QELT_SERVICES_DIR="$state" "${port_env[@]}" "$root/scripts/services.sh" start \
  >"$work/out" 2>"$work/err"
if ! sigint_as_program_ends "SIGINT while id ends"; then
  failures=$((failures + 1))
elif [ "$status" != 130 ] || [ -s "$work/out" ]; then
  echo "FAIL (SIGINT while id ends): the start ended with status $status, not 130" \
    "(exports written: $(wc -l <"$work/out")):"
  cat "$work/err"
  failures=$((failures + 1))
elif ! grep -q "SIGINT interrupted the start" "$work/err"; then
  echo "FAIL (SIGINT while id ends): the start did not say it was interrupted:"
  cat "$work/err"
  failures=$((failures + 1))
elif ! nothing_left "SIGINT while id ends" "status $status" "$state" "${ports[@]}"; then
  failures=$((failures + 1))
fi
job=""
tidy "$state"

# A stop given Ctrl+C twice while it waits for the state folder (held here,
# as a start or stop under way there holds it), and once more as the folder
# is freed: it goes on, and ends all the start made.
state="$work/state.stop"
free_ports
status=0
env QELT_SERVICES_DIR="$state" "${port_env[@]}" timeout 300 "$root/scripts/services.sh" start \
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
