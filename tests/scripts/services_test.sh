#!/usr/bin/env bash
# scripts/services.sh must refuse a port someone else holds, whether that one
# listens already (another checkout's server) or only keeps the port bound so
# that the new server cannot listen, and must leave that holder alone. Its
# stop ends exactly what its start made, whatever ports the caller names, and
# touches nothing where nothing was started.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-services-test.XXXXXX)"
holder=""
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
cleanup() {
  set +e
  release
  [ -f "$work/busy/redis.pid" ] && kill "$(cat "$work/busy/redis.pid")" 2>/dev/null
  for state in state cycle; do
    QELT_SERVICES_DIR="$work/$state" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
  done
  # An epmd a stop left on a port that was free (only a faulty stop does).
  for pid in $(epmd_on "${other_epmd:-0}"); do kill "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
# fail CASE MESSAGE [FILE...]: reports a failed case, with the files to read.
fail() {
  echo "FAIL ($1): $2"
  shift 2
  [ $# -eq 0 ] || cat "$@"
  failures=$((failures + 1))
}

for mode in listen bind; do
  hold "$mode"
  status=0
  QELT_SERVICES_DIR="$work/state" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
    QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" = 0 ] || [ -s "$work/out" ]; then
    fail "$mode" "start succeeded against a port held by another process" "$work/out"
  elif ! grep -q "port $redis (QELT_REDIS_PORT)" "$work/err" || ! grep -q "QELT_AMQP_DIST_PORT" "$work/err"; then
    fail "$mode" "the message does not name the port and its variables:" "$work/err"
  elif ! kill -0 "$holder" 2>/dev/null; then
    fail "$mode" "the holder of the port was ended"
  elif [ -e "$work/state" ]; then
    fail "$mode" "the failed start left its state behind"
  else
    echo "ok ($mode): $(head -1 "$work/err")"
  fi
  release
done

# A start in a folder whose servers still run (someone's tests may use them)
# refuses, and leaves them running.
hold bind
release
mkdir -p "$work/busy"
redis-server --bind 127.0.0.1 --port "$redis" --save '' --daemonize yes --pidfile "$work/busy/redis.pid" \
  --logfile "$work/busy/redis.log" --dir "$work/busy"
for _ in $(seq 100); do redis-cli -p "$redis" ping >/dev/null 2>&1 && break; sleep 0.1; done
status=0
QELT_SERVICES_DIR="$work/busy" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
  QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
  timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
if [ "$status" = 0 ] || ! grep -q "still running" "$work/err" || ! redis-cli -p "$redis" ping >/dev/null 2>&1; then
  fail "earlier start" "a second start in the same folder did not refuse, or ended the earlier servers:" "$work/err"
else
  echo "ok (earlier start): $(head -1 "$work/err")"
fi
kill "$(cat "$work/busy/redis.pid")"
rm -rf "$work/busy"

# Ports for a caller of stop that names other ones than the start did: the
# epmd port among them is free, so an Erlang tool pointed at it would leave an
# epmd of its own there.
hold bind
release
other=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
other_epmd="$epmd"
# stop_elsewhere STATE: stop, with the caller's environment naming the other ports.
stop_elsewhere() {
  status=0
  QELT_SERVICES_DIR="$1" QELT_REDIS_PORT="${other[0]}" QELT_AMQP_PORT="${other[1]}" QELT_AMQPS_PORT="${other[2]}" \
    QELT_EPMD_PORT="${other[3]}" QELT_AMQP_DIST_PORT="${other[4]}" \
    timeout 30 "$root/scripts/services.sh" stop >"$work/out" 2>"$work/err" || status=$?
}

# A stop where nothing was started (here a folder with only a stray pid file)
# returns at once and touches nothing.
mkdir -p "$work/none"
echo keep >"$work/none/notes"
echo 1 >"$work/none/rabbit.pid"
stop_elsewhere "$work/none"
if [ "$status" != 0 ]; then
  fail "stop without a start" "status $status (124: it did not return within 30 s):" "$work/err"
elif [ ! -f "$work/none/notes" ] || [ ! -f "$work/none/rabbit.pid" ]; then
  fail "stop without a start" "it removed files of a folder it had not started anything in"
elif [ -n "$(epmd_on "$other_epmd")" ]; then
  fail "stop without a start" "it left an epmd on port $other_epmd"
else
  echo "ok (stop without a start): $(head -1 "$work/err")"
fi

# A real start; then a second start, and the test command, in its folder
# refuse and leave its servers running; then a stop whose caller names other
# ports ends all it made, and nothing more.
hold bind
release
cycle=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
status=0
QELT_SERVICES_DIR="$work/cycle" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
  QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
  timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
if [ "$status" != 0 ] || ! grep -q "^export QELT_TEST_REDIS_URL=redis://127.0.0.1:$redis/0$" "$work/out"; then
  fail "cycle" "start on free ports failed (status $status):" "$work/out" "$work/err"
else
  # Each program started there has this folder in its environment or as its
  # working folder.
  home="HOME=$work/cycle/rabbit-home"
  redis_pid="$(cat "$work/cycle/redis.pid")"
  if [ -z "$(processes_with_env "$home")" ] || ! runs_as "$redis_pid" redis-server; then
    fail "cycle" "the servers it started are not to be seen"
  fi
  second=0
  QELT_SERVICES_DIR="$work/cycle" QELT_REDIS_PORT="${other[0]}" QELT_AMQP_PORT="${other[1]}" \
    QELT_AMQPS_PORT="${other[2]}" QELT_EPMD_PORT="${other[3]}" QELT_AMQP_DIST_PORT="${other[4]}" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/second" || second=$?
  make_test_tree "$work/tree"
  run_test_command "$work/tree" "$work/cycle" "${other[@]}"
  if [ "$second" = 0 ] || ! grep -q "still running" "$work/second"; then
    fail "cycle" "a second start in the folder of running servers did not refuse (status $second):" "$work/second"
  elif [ "$status" = 0 ] || [ -e "$work/ran" ] || ! grep -q "still running" "$work/err"; then
    fail "cycle" "scripts/test.sh in the folder of running servers did not refuse (status $status):" \
      "$work/err" "$work/ran"
  elif ! redis-cli -p "${cycle[0]}" ping >/dev/null 2>&1 || [ -z "$(processes_with_env "$home")" ]; then
    fail "cycle" "a refused start or scripts/test.sh ended the servers of the earlier start"
  fi
  stop_elsewhere "$work/cycle"
  left="$(processes_with_env "$home" | tr '\n' ' ')"
  if runs_as "$redis_pid" redis-server; then left+="$redis_pid"; fi
  held=""
  for port in "${cycle[@]}" "$other_epmd"; do
    [ -z "$(ss -Hltn "sport = :$port")" ] || held+=" $port"
  done
  if [ "$status" != 0 ]; then
    fail "cycle" "stop failed with status $status (124: it did not return within 30 s):" "$work/err"
  elif [ -n "$left" ]; then
    fail "cycle" "processes started there still run after stop:"
    # shellcheck disable=SC2086
    ps -o pid,comm,args -p "$(echo $left | tr ' ' ',')" || true
  elif [ -n "$held" ]; then
    fail "cycle" "ports still listened on after stop:$held"
    ss -Hltnp | grep -E ":(${held// /|}) " || true
  elif [ -e "$work/cycle" ]; then
    fail "cycle" "stop left the state folder behind"
  else
    echo "ok (cycle): refused a second start and scripts/test.sh, then stopped all it started"
  fi
fi
exit "$failures"
