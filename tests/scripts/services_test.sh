#!/usr/bin/env bash
# scripts/services.sh must refuse a port someone else holds, whether that one
# listens already (another checkout's server) or only keeps the port bound so
# that the new server cannot listen, and must leave that holder alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-services-test.XXXXXX)"
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  [ -f "$work/busy/redis.pid" ] && kill "$(cat "$work/busy/redis.pid")" 2>/dev/null || true
  QELT_SERVICES_DIR="$work/state" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Five ports nobody uses, and the first of them held the way each case says.
# The holder prints the ports once it holds the first one.
hold() {
  /usr/bin/python3 -u -c '
import socket, sys, time
held = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
if sys.argv[1] == "listen":
    held[0].listen()
print(*(s.getsockname()[1] for s in held), flush=True)
for s in held[1:]:
    s.close()
time.sleep(600)
' "$1" >"$work/ports" &
  holder=$!
  for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
}

failures=0
for mode in listen bind; do
  hold "$mode"
  read -r redis amqp amqps epmd dist <"$work/ports"
  status=0
  QELT_SERVICES_DIR="$work/state" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
    QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" = 0 ] || [ -s "$work/out" ]; then
    echo "FAIL ($mode): start succeeded against a port held by another process"; cat "$work/out"
    failures=$((failures + 1))
  elif ! grep -q "port $redis (QELT_REDIS_PORT)" "$work/err" || ! grep -q "QELT_AMQP_DIST_PORT" "$work/err"; then
    echo "FAIL ($mode): the message does not name the port and its variables:"; cat "$work/err"
    failures=$((failures + 1))
  elif ! kill -0 "$holder" 2>/dev/null; then
    echo "FAIL ($mode): the holder of the port was ended"
    failures=$((failures + 1))
  elif [ -e "$work/state" ]; then
    echo "FAIL ($mode): the failed start left its state behind"
    failures=$((failures + 1))
  else
    echo "ok ($mode): $(head -1 "$work/err")"
  fi
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=""
  QELT_SERVICES_DIR="$work/state" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
done
# A start in a folder whose servers still run (someone's tests may use them)
# refuses, and leaves them running.
hold bind
read -r redis amqp amqps epmd dist <"$work/ports"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""
mkdir -p "$work/busy"
redis-server --bind 127.0.0.1 --port "$redis" --save '' --daemonize yes --pidfile "$work/busy/redis.pid" \
  --logfile "$work/busy/redis.log" --dir "$work/busy"
for _ in $(seq 100); do redis-cli -p "$redis" ping >/dev/null 2>&1 && break; sleep 0.1; done
status=0
QELT_SERVICES_DIR="$work/busy" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
  QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
  timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
if [ "$status" = 0 ] || ! grep -q "still running" "$work/err" || ! redis-cli -p "$redis" ping >/dev/null 2>&1; then
  echo "FAIL (earlier start): a second start in the same folder did not refuse, or ended the earlier servers:"
  cat "$work/err"
  failures=$((failures + 1))
else
  echo "ok (earlier start): $(head -1 "$work/err")"
fi
exit "$failures"
