#!/usr/bin/env bash
# scripts/services.sh must refuse a port someone else holds, whether that one
# listens already (another checkout's server) or only keeps the port bound so
# that the new server cannot listen, at 127.0.0.1 or (epmd's port, which epmd
# listens on there too) at [::1] alone, and must leave that holder alone. Its
# stop ends exactly what its start made, whatever ports the caller names, and
# touches nothing where nothing was started. A pid file counts only for the
# start's own process, and stop ends only the caller's processes, with SIGKILL
# 10 s after a SIGTERM they ignore. What an earlier start whose servers are
# gone left is cleaned up by the next start there. Two starts at once in one
# folder (named relatively, and beginning with -): the second refuses, and two
# stops leave nothing. A start whose wait for RabbitMQ runs out says so and
# where the node's log was, and leaves nothing; a wait that is no whole number
# of seconds is refused before anything is made.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-services-test.XXXXXX)"
holder=""
others=()
crowd=""
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
cleanup() {
  set +e
  release
  for pid in "${others[@]}"; do kill "$pid" 2>/dev/null; done
  [ -z "$crowd" ] || kill -- -"$crowd" 2>/dev/null
  for state in state -cycle; do
    QELT_SERVICES_DIR="$work/$state" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
  done
  # An epmd a stop left on a port that was free (only a faulty stop does).
  for pid in $(epmd_on "${other_epmd:-0}"); do kill "$pid"; done
  # What a faulty start or stop left running.
  sweep "$work"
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

# Each case holds one port, listening or only bound, in place of that
# variable's: start refuses at once, naming it, before it starts anything.
port_cases=("listen QELT_REDIS_PORT" "bind QELT_REDIS_PORT" "bind QELT_EPMD_PORT" "bind QELT_AMQP_DIST_PORT"
  "bind6 QELT_EPMD_PORT" "listen6 QELT_EPMD_PORT")
for case in "${port_cases[@]}"; do
  read -r mode variable <<<"$case"
  if [[ "$mode" == *6 ]] && ! ipv6_loopback; then
    echo "skipped ($case): loopback has no IPv6 here, so no socket can hold a port at [::1]"
    continue
  fi
  hold "$mode"
  declare -A port=([QELT_REDIS_PORT]="$redis" [QELT_AMQP_PORT]="$amqp" [QELT_AMQPS_PORT]="$amqps"
    [QELT_EPMD_PORT]="$epmd" [QELT_AMQP_DIST_PORT]="$dist")
  port[QELT_REDIS_PORT]="${port[$variable]}"
  port[$variable]="$redis"
  status=0
  QELT_SERVICES_DIR="$work/state" QELT_REDIS_PORT="${port[QELT_REDIS_PORT]}" QELT_AMQP_PORT="$amqp" \
    QELT_AMQPS_PORT="$amqps" QELT_EPMD_PORT="${port[QELT_EPMD_PORT]}" QELT_AMQP_DIST_PORT="${port[QELT_AMQP_DIST_PORT]}" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" = 0 ] || [ -s "$work/out" ]; then
    fail "$case" "start succeeded against a port held by another process" "$work/out"
  elif ! grep -q "port $redis ($variable) is already in use" "$work/err" || ! grep -q "QELT_AMQP_DIST_PORT" "$work/err"; then
    fail "$case" "the message does not name the port and its variables:" "$work/err"
  elif ! kill -0 "$holder" 2>/dev/null; then
    fail "$case" "the holder of the port was ended"
  elif [ -e "$work/state" ]; then
    fail "$case" "the failed start left its state behind"
  else
    echo "ok ($case): $(head -1 "$work/err")"
  fi
  release
done

# A wait of 1 s, far shorter than the node's boot: the start names the wait
# and the node's log (whose end it shows, as it removes its folder), not the
# ports, and leaves nothing.
hold bind
release
status=0
QELT_SERVICES_DIR="$work/state" QELT_RABBITMQ_WAIT=1 QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" \
  QELT_AMQPS_PORT="$amqps" QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
  timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
said="RabbitMQ did not answer within 1 s (QELT_RABBITMQ_WAIT sets the wait; on a busy machine the node boots"
said+=" slowly); its log is $work/state/rabbit-log/qelt-test@localhost.log"
if [ "$status" = 0 ] || [ -s "$work/out" ]; then
  fail "wait ran out" "start succeeded though it waited 1 s for RabbitMQ (status $status)" "$work/out"
elif ! grep -qF "$said" "$work/err" || grep -q "choose free ports" "$work/err"; then
  fail "wait ran out" "the message does not say the wait ran out and where the log is, or blames the ports:" "$work/err"
elif [ -n "$(leftovers "$work/state" "$redis" "$amqp" "$amqps" "$epmd" "$dist")" ] || [ -e "$work/state" ]; then
  fail "wait ran out" "left: $(leftovers "$work/state" "$redis" "$amqp" "$amqps" "$epmd" "$dist")" \
    "$(ls -A "$work/state" 2>/dev/null)"
else
  echo "ok (wait ran out): $(grep -F "RabbitMQ did not answer" "$work/err")"
fi
tidy "$work/state"

# Waits that are no whole number of seconds (from 1 to 999999): refused at
# once, naming the variable and the value, in a folder of the caller's that
# is left as it was, and where no folder is, none is made.
mkdir -m 700 "$work/kept"
echo keep >"$work/kept/notes"
failed="$failures"
for wait in abc 0 -5 1.5 " 7" 1000000; do
  for state in "$work/kept" "$work/absent"; do
    status=0
    QELT_SERVICES_DIR="$state" QELT_RABBITMQ_WAIT="$wait" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" \
      QELT_AMQPS_PORT="$amqps" QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
      timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" = 0 ] || [ -s "$work/out" ] ||
      ! grep -qF "QELT_RABBITMQ_WAIT must be a whole number of seconds from 1 to 999999 (it is '$wait')" "$work/err"; then
      fail "wait '$wait'" "not refused with a message naming it (status $status):" "$work/out" "$work/err"
    elif [ "$(ls -A "$work/kept")" != notes ] || [ "$(cat "$work/kept/notes")" != keep ] || [ -e "$work/absent" ]; then
      fail "wait '$wait'" "the refused start changed $state: $(ls -A "$work/kept") $(ls -d "$work/absent" 2>/dev/null)"
    elif [ -n "$(leftovers "$state" "$redis" "$amqp" "$amqps" "$epmd" "$dist")" ]; then
      fail "wait '$wait'" "left: $(leftovers "$state" "$redis" "$amqp" "$amqps" "$epmd" "$dist")"
    fi
  done
done
[ "$failures" != "$failed" ] || echo "ok (waits that are no whole number of seconds): $(head -1 "$work/err")"
rm -rf "$work/kept"

# write_record DIR TOKEN: the record of a start in DIR with that token, on
# the ports of the last hold.
write_record() {
  printf 'REDIS_PORT=%s\nAMQP_PORT=%s\nAMQPS_PORT=%s\nEPMD_PORT=%s\nDIST_PORT=%s\nNODE=qelt-test@localhost\nTOKEN=%s\n' \
    "$redis" "$amqp" "$amqps" "$epmd" "$dist" "$2" >"$1/services.env"
}

# An unrelated Redis server, working in the state folder and named by a pid
# file there as if a start had made it, beside the record of a start whose
# servers are gone: not counted as a server of an earlier start (start cleans
# up and goes on, here to refuse a held port), and left running by a stop
# whose record names other processes. That stop ends the caller's own
# processes carrying the record's token, with SIGKILL when they ignore SIGTERM
# and also one started as another ends, and no other user's carrying it.
hold bind
release
foreign_port="$redis"
mkdir -m 700 "$work/stale"
write_record "$work/stale" "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
redis-server --bind 127.0.0.1 --port "$foreign_port" --save '' --daemonize yes --pidfile "$work/stale/redis.pid" \
  --logfile "$work/foreign.log" --dir "$work/stale"
wait_until 30 redis-cli -p "$foreign_port" ping >/dev/null 2>&1
others+=("$(cat "$work/stale/redis.pid")")
hold bind
status=0
QELT_SERVICES_DIR="$work/stale" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
  QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
  timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
if [ "$status" = 0 ] || ! grep -q "port $redis (QELT_REDIS_PORT) is already in use" "$work/err"; then
  fail "stale record and pid file" "start did not go on to refuse the held port (status $status):" "$work/err"
elif ! redis-cli -p "$foreign_port" ping >/dev/null 2>&1; then
  fail "stale record and pid file" "start ended the unrelated Redis server"
else
  echo "ok (stale record and pid file): $(head -1 "$work/err")"
fi
release
token="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
[ -d "$work/stale" ] || mkdir -m 700 "$work/stale"
write_record "$work/stale" "$token"
echo "${others[0]}" >"$work/stale/redis.pid"
# The caller's process carrying the token ignores SIGTERM, as a booting node
# does, noting when it came. Fifty processes of another user's carrying the
# token make each look through the processes take a while, as a busy machine
# does. SIGKILL must come 10 s after SIGTERM by the clock, give or take a few
# looks, which the stop's own two looks before its SIGTERM bound: a hundred
# looks take far longer.
env QELT_SERVICES_TOKEN="$token" /usr/bin/python3 -I -c '
import signal, sys, time
def termed(*_):
    with open(sys.argv[1], "w") as f:
        f.write(repr(time.time()))
signal.signal(signal.SIGTERM, termed)
while True:
    time.sleep(600)
' "$work/termed" &
mine=$!
# (Quiet: the shell would report a job SIGKILL ended.)
disown "$mine"
# Another of the caller's leaves one behind as it ends, as rabbitmqctl may
# leave an epmd it started.
env QELT_SERVICES_TOKEN="$token" /usr/bin/python3 -I -c '
import os, signal, time
def leave_one(*_):
    if os.fork() == 0:
        os.setsid()
        os.execvp("sleep", ["sleep", "600"])
    os._exit(0)
signal.signal(signal.SIGTERM, leave_one)
while True:
    time.sleep(600)
' &
setpriv --reuid=65534 --regid=65534 --clear-groups env QELT_SERVICES_TOKEN="$token" \
  setsid bash -c 'for _ in $(seq 50); do sleep 600 & done; exec sleep 600' &
crowd=$!
carriers() { [ "$(processes_with_env "QELT_SERVICES_TOKEN=$token" | wc -l)" = 53 ]; }
if ! wait_until 60 carriers; then
  echo "FAIL: the processes carrying the token did not all start within 60 s"
  exit 1
fi
# Whether PID has ended (a zombie has).
ended() {
  local state=""
  { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null || true
  [ -z "$state" ] || [ "$state" = Z ]
}
began="${EPOCHREALTIME/,/.}"
QELT_SERVICES_DIR="$work/stale" timeout -k 10 120 "$root/scripts/services.sh" stop >"$work/out" 2>"$work/err" &
stopper=$!
wait_until 130 ended "$mine" || true
killed="${EPOCHREALTIME/,/.}"
status=0
# (Quiet: the shell would report a stop its bound ended.)
{ wait "$stopper"; } 2>/dev/null || status=$?
# The time from SIGTERM to the end, and its bound.
read -r took bound < <(awk -v b="$began" -v t="$(cat "$work/termed" 2>/dev/null || echo 0)" -v k="$killed" \
  'BEGIN { printf "%.1f %.1f\n", k - t, 12 + 3 * (t - b) }')
if [ "$status" != 0 ]; then
  fail "stop of a stale record" "status $status:" "$work/err"
elif ! redis-cli -p "$foreign_port" ping >/dev/null 2>&1; then
  fail "stop of a stale record" "stop ended the unrelated Redis server named by the pid file"
elif ! ended "$mine" || [ ! -s "$work/termed" ]; then
  fail "stop of a stale record" "stop left the caller's own process carrying the token, or sent it no SIGTERM"
elif [ "$(processes_with_env "QELT_SERVICES_TOKEN=$token" | wc -l)" != 51 ]; then
  fail "stop of a stale record" "$(processes_with_env "QELT_SERVICES_TOKEN=$token" | wc -l) processes carry the" \
    "token after the stop, not the other user's 51"
elif awk -v g="$took" -v b="$bound" 'BEGIN { exit !(g < 5 || g > b) }'; then
  fail "stop of a stale record" "the caller's process that ignores SIGTERM ended $took s after it, not 10 s (up to $bound s)"
else
  echo "ok (stop of a stale record): it ended only the caller's processes carrying the token, with SIGKILL $took s" \
    "after SIGTERM (up to $bound s)"
fi
kill -- -"$crowd"
crowd=""
# What a faulty stop left.
for pid in $(processes_with_env "QELT_SERVICES_TOKEN=$token"); do kill -9 "$pid" 2>/dev/null || true; done

# Ports for a caller of stop that names other ones than the start did: the
# epmd port among them is free, so an Erlang tool pointed at it would leave an
# epmd of its own there.
hold bind
release
other=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
other_epmd="$epmd"
# stop_elsewhere STATE [TAG]: stop, with the caller's environment naming the
# other ports; its output goes to $work/outTAG and $work/errTAG.
stop_elsewhere() {
  status=0
  QELT_SERVICES_DIR="$1" QELT_REDIS_PORT="${other[0]}" QELT_AMQP_PORT="${other[1]}" QELT_AMQPS_PORT="${other[2]}" \
    QELT_EPMD_PORT="${other[3]}" QELT_AMQP_DIST_PORT="${other[4]}" \
    timeout -k 10 120 "$root/scripts/services.sh" stop >"$work/out${2:-}" 2>"$work/err${2:-}" || status=$?
}

# A stop where nothing was started (here a folder with only a stray pid file)
# returns at once and touches nothing.
mkdir -p "$work/none"
echo keep >"$work/none/notes"
echo 1 >"$work/none/rabbit.pid"
stop_elsewhere "$work/none"
if [ "$status" != 0 ]; then
  fail "stop without a start" "status $status (124: it did not return within 120 s):" "$work/err"
elif [ ! -f "$work/none/notes" ] || [ ! -f "$work/none/rabbit.pid" ]; then
  fail "stop without a start" "it removed files of a folder it had not started anything in"
elif [ -n "$(epmd_on "$other_epmd")" ]; then
  fail "stop without a start" "it left an epmd on port $other_epmd"
else
  echo "ok (stop without a start): $(head -1 "$work/err")"
fi

# A real start, in a folder named relatively and beginning with -, where an
# earlier start's servers are gone and its files are left, from a working
# folder holding modules of Python's and Erlang's own names (which take them
# from there first): it loads none of them. Then a second start, and the test
# command, in its folder refuse and leave its servers running; then a stop
# whose caller names other ports ends all it made, and nothing more.
hold bind
release
cycle=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
mkdir -m 700 "$work/-cycle" "$work/-cycle/rabbit-mnesia"
write_record "$work/-cycle" "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
true &
gone=$!
wait "$gone"
echo "$gone" >"$work/-cycle/redis.pid"
echo stale >"$work/-cycle/rabbit-mnesia/schema.DAT"
printf 'open(%s, "w").close()\n' "'$work/loaded-socket'" >"$work/socket.py"
printf -- "-module(inet_tcp_dist).\n-on_load(loaded/0).\nloaded() -> file:write_file(\"%s\", <<>>).\n" \
  "$work/loaded-inet_tcp_dist" >"$work/inet_tcp_dist.erl"
erlc -o "$work" "$work/inet_tcp_dist.erl"
cd "$work"
# Two starts at once: one starts the servers, the other refuses at once.
for n in 1 2; do
  QELT_SERVICES_DIR=-cycle QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
    QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out$n" 2>"$work/err$n" &
  starts[n]=$!
done
for n in 1 2; do
  statuses[n]=0
  wait "${starts[n]}" || statuses[n]=$?
done
if [ "${statuses[1]}" = 0 ]; then won=1 lost=2; else won=2 lost=1; fi
status="${statuses[won]}"
cp "$work/out$won" "$work/out"
if [ "$status" != 0 ] || ! grep -q "^export QELT_TEST_REDIS_URL=redis://127.0.0.1:$redis/0$" "$work/out" ||
  ! grep -qxF "export QELT_TEST_SERVICES_DIR=$work/-cycle" "$work/out"; then
  fail "cycle" "no start of two at once on free ports succeeded, naming its folder in full (status ${statuses[*]}):" \
    "$work/out1" "$work/err1" "$work/out2" "$work/err2"
else
  if [ -e "$work/-cycle/rabbit-mnesia/schema.DAT" ]; then
    fail "cycle" "the start kept the files of the earlier start whose servers are gone"
  fi
  for module in socket inet_tcp_dist; do
    if [ -e "$work/loaded-$module" ]; then
      fail "cycle" "the start loaded the module $module from its caller's working folder"
    fi
  done
  if [ "${statuses[lost]}" = 0 ] || ! grep -Eq "is in use by another start or stop|still running" "$work/err$lost"; then
    fail "cycle" "the second of two starts at once did not refuse the folder in use (status ${statuses[lost]}):" \
      "$work/out$lost" "$work/err$lost"
  else
    echo "ok (two starts at once): one started, the other refused: $(head -1 "$work/err$lost")"
  fi
  if [ "$(stat -c %a "$work/-cycle")" != 700 ] || [ "$(stat -c %a "$work/-cycle/services.env")" != 600 ]; then
    fail "cycle" "the state folder or the record is open to others: $(stat -c '%a %n' "$work/-cycle" "$work/-cycle/services.env")"
  fi
  # Each program started there has this folder in its environment or as its
  # working folder.
  home="HOME=$work/-cycle/rabbit-home"
  redis_pid="$(cat "$work/-cycle/redis.pid")"
  if [ -z "$(processes_with_env "$home")" ] || ! runs_as "$redis_pid" redis-server; then
    fail "cycle" "the servers it started are not to be seen"
  fi
  second=0
  QELT_SERVICES_DIR="$work/-cycle" QELT_REDIS_PORT="${other[0]}" QELT_AMQP_PORT="${other[1]}" \
    QELT_AMQPS_PORT="${other[2]}" QELT_EPMD_PORT="${other[3]}" QELT_AMQP_DIST_PORT="${other[4]}" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/second" || second=$?
  make_test_tree "$work/tree"
  run_test_command "$work/tree" "$work/-cycle" "${other[@]}"
  if [ "$second" = 0 ] || ! grep -q "still running" "$work/second"; then
    fail "cycle" "a second start in the folder of running servers did not refuse (status $second):" "$work/second"
  elif [ "$status" = 0 ] || [ -e "$work/ran" ] || ! grep -q "still running" "$work/err"; then
    fail "cycle" "scripts/test.sh in the folder of running servers did not refuse (status $status):" \
      "$work/err" "$work/ran"
  elif ! redis-cli -p "${cycle[0]}" ping >/dev/null 2>&1 || [ -z "$(processes_with_env "$home")" ]; then
    fail "cycle" "a refused start or scripts/test.sh ended the servers of the earlier start"
  fi
  # Two stops at once: one ends all, the other finds nothing left to stop.
  (stop_elsewhere "$work/-cycle" .first; exit "$status") &
  first=$!
  stop_elsewhere -cycle
  wait "$first" || { status=$?; cp "$work/err.first" "$work/err"; }
  left="$(processes_with_env "$home" | tr '\n' ' ')"
  if runs_as "$redis_pid" redis-server; then left+="$redis_pid"; fi
  held=""
  for port in "${cycle[@]}" "$other_epmd"; do
    [ -z "$(ss -Hltn "sport = :$port")" ] || held+=" $port"
  done
  if [ "$status" != 0 ]; then
    fail "cycle" "a stop failed with status $status (124: it did not return within 120 s):" "$work/err"
  elif [ -n "$left" ]; then
    fail "cycle" "processes started there still run after stop:"
    # shellcheck disable=SC2086
    ps -o pid,comm,args -p "$(echo $left | tr ' ' ',')" || true
  elif [ -n "$held" ]; then
    fail "cycle" "ports still listened on after stop:$held"
    ss -Hltnp | grep -E ":(${held// /|}) " || true
  elif [ -n "$(leftovers "$work/-cycle" "${cycle[@]}")" ]; then
    fail "cycle" "left after two stops: $(leftovers "$work/-cycle" "${cycle[@]}")"
  elif [ -e "$work/-cycle" ]; then
    fail "cycle" "stop left the state folder behind"
  else
    echo "ok (cycle): refused a second start and scripts/test.sh, then stopped all it started"
  fi
fi
exit "$failures"
