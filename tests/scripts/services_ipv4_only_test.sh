#!/usr/bin/env bash
# Where loopback has no IPv6 (many containers turn it off), [::1] is no
# address of the machine's and so holds no port: scripts/services.sh starts
# Redis, RabbitMQ and the node's epmd there, each answering, and stops them,
# run alone and by scripts/test.sh, leaving nothing. Each case runs in a
# network namespace of its own, with IPv6 turned off on loopback alone or on
# every interface. Where no such namespace can be made (not root, or a
# container that forbids it), the test says so and is skipped (status 77).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

# Inside the namespace: inside WORK WAY.
if [ "${1:-}" = inside ]; then
  work="$2/$3"
  way="$3"
  holder=""
  mkdir -p "$work"
  # shellcheck source=tests/scripts/support.sh
  . "$root/tests/scripts/support.sh"
  ip link set lo up
  if ! sysctl -qw "net.ipv6.conf.$way.disable_ipv6=1"; then
    echo "skipped ($way): IPv6 cannot be turned off in this network namespace"
    exit 77
  fi
  if ipv6_loopback; then
    echo "FAIL ($way): [::1] is still there with net.ipv6.conf.$way.disable_ipv6=1"
    exit 1
  fi
  failures=0
  state="$work/state"
  free_ports
  status=0
  env QELT_SERVICES_DIR="$state" "${port_env[@]}" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 0 ] || ! grep -qx "export QELT_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$amqp/%2f" "$work/out"; then
    echo "FAIL ($way): start failed (status $status):"
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
  else
    # Each server answers: Redis a ping, the broker the opening of an AMQP
    # connection, and the node's epmd names the node.
    answers=""
    [ "$(redis-cli -p "$redis" ping 2>&1)" = PONG ] || answers+=" Redis gave no PONG;"
    /usr/bin/python3 -I -c '
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60) as s:
    s.sendall(b"AMQP\x00\x00\x09\x01")
    frame = s.recv(7)
sys.exit(frame[:1] != b"\x01")  # a method frame: connection.start
' "$amqp" || answers+=" the broker did not open an AMQP connection;"
    [ -n "$(epmd_on "$epmd")" ] || answers+=" no epmd listens on port $epmd;"
    ERL_EPMD_PORT="$epmd" timeout 60 epmd -names >"$work/names" 2>&1 || true
    grep -q "^name qelt-test at port $dist$" "$work/names" || answers+=" epmd does not name the node: $(cat "$work/names");"
    if [ -n "$answers" ]; then
      echo "FAIL ($way): the start succeeded, but$answers"
      failures=$((failures + 1))
    else
      echo "ok ($way): started, and Redis, RabbitMQ and epmd answer: $(grep QELT_TEST_AMQP_URL "$work/out")"
    fi
  fi
  status=0
  QELT_SERVICES_DIR="$state" timeout -k 10 120 "$root/scripts/services.sh" stop >"$work/out" 2>"$work/err" ||
    status=$?
  if [ "$status" != 0 ]; then
    echo "FAIL ($way): stop failed (status $status):"
    cat "$work/err"
    failures=$((failures + 1))
  elif ! nothing_left "$way" "a start and a stop" "$state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
  tidy "$state"

  # The test command, up to its tests (see make_test_tree), starts and stops
  # the servers too.
  make_test_tree "$work/tree"
  run_test_command "$work/tree" "$state" "${ports[@]}"
  if [ "$status" != 0 ] || [ ! -e "$work/ran" ]; then
    echo "FAIL ($way, scripts/test.sh): status $status, tests run: $(cat "$work/ran" 2>/dev/null || echo none):"
    cat "$work/err"
    failures=$((failures + 1))
  elif ! nothing_left "$way, scripts/test.sh" "the tests ran (status $status)" "$state" "${ports[@]}"; then
    failures=$((failures + 1))
  fi
  tidy "$state"
  exit "$failures"
fi

work="$(mktemp -d -t qelt-services-ipv4-only-test.XXXXXX)"
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
cleanup() {
  set +e
  # What a faulty start or stop left running.
  sweep "$work"
  rm -rf "$work"
}
trap cleanup EXIT

if ! unshare -n true 2>"$work/err"; then
  echo "skipped: no network namespace can be made here: $(cat "$work/err")"
  exit 77
fi
failures=0
skipped=0
for way in lo all; do
  status=0
  unshare -n -- "$0" inside "$work" "$way" || status=$?
  case "$status" in
    0) ;;
    77) skipped=$((skipped + 1)) ;;
    *) failures=$((failures + 1)) ;;
  esac
done
[ "$failures" != 0 ] || [ "$skipped" != 2 ] || exit 77
exit "$failures"
