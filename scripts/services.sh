#!/usr/bin/env bash
# Starts or stops the Redis and RabbitMQ servers the tests talk to, on
# loopback and private ports, with their data in one scratch folder.
#   scripts/services.sh start   prints the export lines for the test variables
# RabbitMQ also listens for TLS, with a certificate for `localhost` from a CA
# made at start (QELT_TEST_AMQP_CA).
#   scripts/services.sh stop
# Tests talk only to servers this script started: every port must be free
# before start, and after start each must be held by the process started here
# (a server that cannot listen may still report success, and the tests would
# then run against, and flush, whatever else holds the port).
# Start records its ports and a token of its own in the state folder, and every
# process it starts carries that token in its environment: stop ends exactly
# those, whatever ports its caller's environment names.
set -euo pipefail

STATE="${QELT_SERVICES_DIR:-${TMPDIR:-/tmp}/qelt-services}"
RECORD="$STATE/services.env"
REDIS_PORT="${QELT_REDIS_PORT:-16379}"
AMQP_PORT="${QELT_AMQP_PORT:-15679}"
AMQPS_PORT="${QELT_AMQPS_PORT:-15671}"
EPMD_PORT="${QELT_EPMD_PORT:-14369}"
DIST_PORT="${QELT_AMQP_DIST_PORT:-25679}"
NODE="qelt-test@localhost"
TOKEN=""
# What start creates in the state folder: stop removes these and nothing else,
# the record last.
STATE_ENTRIES=(redis.pid redis.log dump.rdb rabbit-home rabbit-mnesia rabbit-log rabbit-plugins rabbitmq.conf
  rabbitmq-env.conf rabbit.pid rabbit-server.pid rabbit.out rabbit-wait.out erl_crash.dump epmd.pid tls services.env.tmp services.env)

# The environment of every RabbitMQ program run here. It is passed to each
# through env, never exported, so that this script's own commands never carry
# the token, nor point an Erlang tool at another epmd.
rabbit_env() {
  RABBIT_ENV=(
    HOME="$STATE/rabbit-home"
    QELT_SERVICES_TOKEN="$TOKEN"
    RABBITMQ_NODENAME="$NODE"
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    RABBITMQ_NODE_PORT="$AMQP_PORT"
    RABBITMQ_DIST_PORT="$DIST_PORT"
    ERL_EPMD_PORT="$EPMD_PORT"
    ERL_EPMD_ADDRESS=127.0.0.1
    RABBITMQ_MNESIA_BASE="$STATE/rabbit-mnesia"
    RABBITMQ_LOG_BASE="$STATE/rabbit-log"
    RABBITMQ_ENABLED_PLUGINS_FILE="$STATE/rabbit-plugins"
    RABBITMQ_CONFIG_FILE="$STATE/rabbitmq"
    RABBITMQ_PID_FILE="$STATE/rabbit.pid"
    RABBITMQ_CONF_ENV_FILE="$STATE/rabbitmq-env.conf"
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  )
}

# Writes the record in one step, so that a stop never reads half of it.
write_record() {
  printf 'REDIS_PORT=%s\nAMQP_PORT=%s\nAMQPS_PORT=%s\nEPMD_PORT=%s\nDIST_PORT=%s\nNODE=%s\nTOKEN=%s\n' \
    "$REDIS_PORT" "$AMQP_PORT" "$AMQPS_PORT" "$EPMD_PORT" "$DIST_PORT" "$NODE" "$TOKEN" >"$RECORD.tmp"
  mv -f "$RECORD.tmp" "$RECORD"
}

# Takes the ports, node and token from the record in place of the caller's
# environment; fails on a record this script did not write.
read_record() {
  local key value
  TOKEN=""
  while IFS='=' read -r key value; do
    case "$key" in
      REDIS_PORT | AMQP_PORT | AMQPS_PORT | EPMD_PORT | DIST_PORT)
        [[ "$value" =~ ^[0-9]+$ ]] || return 1
        printf -v "$key" '%s' "$value" ;;
      NODE) NODE="$value" ;;
      TOKEN)
        [[ "$value" =~ ^[0-9a-f]{32}$ ]] || return 1
        TOKEN="$value" ;;
      *) return 1 ;;
    esac
  done <"$RECORD"
  [ -n "$TOKEN" ]
}

# The processes that carry this start's token, one pid a line (grep fails on
# the files of processes that end meanwhile: not a failure here).
token_holders() {
  local file
  for file in $(grep -lsxzF "QELT_SERVICES_TOKEN=$TOKEN" /proc/[0-9]*/environ || true); do
    file="${file#/proc/}"
    echo "${file%/environ}"
  done
}

# The processes this start made that still run, one pid a line: those that
# carry its token, and the Redis server, which overwrites its environment with
# its process title, by its pid, name and working folder.
our_processes() {
  token_holders
  local pid
  pid="$(cat "$STATE/redis.pid" 2>/dev/null || true)"
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = redis-server ] && [ "/proc/$pid/cwd" -ef "$STATE" ]; then
    echo "$pid"
  fi
}

# A throwaway CA and a certificate for `localhost` signed by it, for the
# broker's TLS listener; the tests trust the CA explicitly.
make_certificates() {
  local dir="$STATE/tls"
  mkdir -p "$dir"
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    > "$dir/server.ext"
  if ! { openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=qelt test CA" \
           -keyout "$dir/ca.key" -out "$dir/ca.pem" \
           -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
         openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
           -keyout "$dir/server.key" -out "$dir/server.csr" &&
         openssl x509 -req -days 7 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 1 \
           -extfile "$dir/server.ext" -out "$dir/server.pem"; } >"$dir/openssl.log" 2>&1; then
    echo "Could not make the TLS certificates; see $dir/openssl.log" >&2
    exit 1
  fi
}

PORT_VARIABLES="QELT_REDIS_PORT, QELT_AMQP_PORT, QELT_AMQPS_PORT, QELT_EPMD_PORT and QELT_AMQP_DIST_PORT"

# Ends start (whose exit stops what it started), naming the port variables.
fail() {
  echo "services.sh: $1" >&2
  echo "services.sh: choose free ports with $PORT_VARIABLES (now $REDIS_PORT, $AMQP_PORT, $AMQPS_PORT, $EPMD_PORT, $DIST_PORT)." >&2
  exit 1
}

# The pids of the processes listening on a TCP port, one a line; a listener
# whose process cannot be seen gives "?".
listeners() {
  local line pids
  ss -Hltnp "sport = :$1" | while read -r line; do
    pids="$(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2 || true)"
    echo "${pids:-?}"
  done | sort -u
}

describe_listeners() {
  local pid out=""
  for pid in $(listeners "$1"); do
    if [ "$pid" = "?" ]; then
      out+=" (a process this user cannot see)"
    else
      out+=" (pid $pid, $(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
    fi
  done
  echo "${out:- (none)}"
}

# Fails unless every port is free.
check_free() {
  local name port held
  for name in QELT_REDIS_PORT:$REDIS_PORT QELT_AMQP_PORT:$AMQP_PORT QELT_AMQPS_PORT:$AMQPS_PORT \
    QELT_EPMD_PORT:$EPMD_PORT QELT_AMQP_DIST_PORT:$DIST_PORT; do
    port="${name#*:}"
    held="$(listeners "$port")"
    if [ -n "$held" ]; then
      fail "port $port (${name%%:*}) is already in use by$(describe_listeners "$port"); the tests would talk to that server, not to one started here."
    fi
  done
}

# Fails unless the process is alive and is the only listener on the port.
check_owner() {
  local variable="$1" port="$2" pid="$3" what="$4" found
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    fail "$what exited instead of listening on port $port ($variable)."
  fi
  found="$(listeners "$port")"
  if [ "$found" != "$pid" ]; then
    fail "port $port ($variable) is held by$(describe_listeners "$port"), not by the $what started here (pid $pid)."
  fi
}

start() {
  command -v ss >/dev/null || { echo "services.sh: ss (Debian package iproute2) is needed" >&2; exit 1; }
  # Servers of an earlier start in the same folder may be serving someone's
  # tests: replacing them would hand those tests to this start's servers.
  if running "$STATE/redis.pid" redis-server || running "$STATE/rabbit.pid" beam.smp ||
    { [ -f "$RECORD" ] && (read_record && [ -n "$(our_processes)" ]); }; then
    echo "services.sh: servers started earlier in $STATE are still running; end them with" \
      "'QELT_SERVICES_DIR=$STATE scripts/services.sh stop' or choose another QELT_SERVICES_DIR." >&2
    exit 1
  fi
  # What is left of an earlier start goes by its own record (in a subshell,
  # which keeps this start's ports).
  if [ -f "$RECORD" ]; then (stop) || exit 1; fi
  TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  mkdir -p "$STATE"
  write_record
  # From here on, a start that does not finish (a failure, or a signal) ends
  # all it started.
  started=0
  trap '[ "$started" = 1 ] || stop' EXIT
  check_free
  mkdir -p "$STATE/rabbit-home" "$STATE/rabbit-mnesia" "$STATE/rabbit-log"
  # In the foreground of its own session, so that its pid is known even when
  # it exits at once (a daemon that cannot listen writes no pid file).
  (exec env QELT_SERVICES_TOKEN="$TOKEN" setsid redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --daemonize no --logfile "$STATE/redis.log" --dir "$STATE") </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$STATE/redis.pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  check_owner QELT_REDIS_PORT "$REDIS_PORT" "$pid" "Redis server (log: $STATE/redis.log)"
  redis-cli -p "$REDIS_PORT" ping >/dev/null || fail "the Redis server on port $REDIS_PORT (QELT_REDIS_PORT) does not answer."

  rabbit_env
  echo "[]." >"$STATE/rabbit-plugins"
  : >"$STATE/rabbitmq-env.conf"
  make_certificates
  {
    printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users = none\n' "$AMQP_PORT"
    printf 'listeners.ssl.default = 127.0.0.1:%s\n' "$AMQPS_PORT"
    printf 'ssl_options.cacertfile = %s\n' "$STATE/tls/ca.pem"
    printf 'ssl_options.certfile = %s\n' "$STATE/tls/server.pem"
    printf 'ssl_options.keyfile = %s\n' "$STATE/tls/server.key"
    printf 'ssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n'
  } > "$STATE/rabbitmq.conf"
  # Detached, and holding none of our output: a caller reading this script's
  # output through a pipe must see it end.
  (cd "$STATE" && exec env "${RABBIT_ENV[@]}" setsid /usr/lib/rabbitmq/bin/rabbitmq-server) </dev/null \
    >"$STATE/rabbit.out" 2>&1 &
  echo $! >"$STATE/rabbit-server.pid"
  status=0
  # rabbitmqctl's own bound (10 s by default) is too short for a node booting
  # on a busy machine.
  timeout 120 env "${RABBIT_ENV[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "$NODE" -t 110 wait "$STATE/rabbit.pid" \
    >"$STATE/rabbit-wait.out" 2>&1 || status=$?
  # The node (or rabbitmqctl) starts an epmd of its own on a port that was
  # free: that listener carries our token.
  epmd_pid="$(listeners "$EPMD_PORT")"
  if [ "$(cat "/proc/$epmd_pid/comm" 2>/dev/null)" = epmd ] && grep -qx "$epmd_pid" <<<"$(token_holders)"; then
    echo "$epmd_pid" >"$STATE/epmd.pid"
  fi
  if [ "$status" != 0 ]; then
    # The failed start removes the state folder: show the ends of the node's
    # output and log here.
    local log
    for log in "$STATE/rabbit-wait.out" "$STATE/rabbit.out" "$STATE/rabbit-log/$NODE.log"; do
      if [ -s "$log" ]; then
        echo "services.sh: the end of $(basename "$log"):" >&2
        tail -20 "$log" >&2
      fi
    done
    fail "RabbitMQ did not start (rabbitmqctl wait ended with status $status); the ends of its output and log are above."
  fi
  pid="$(cat "$STATE/rabbit.pid" 2>/dev/null || true)"
  check_owner QELT_AMQP_PORT "$AMQP_PORT" "$pid" "RabbitMQ node (log: $STATE/rabbit.out)"
  check_owner QELT_AMQPS_PORT "$AMQPS_PORT" "$pid" "RabbitMQ node (log: $STATE/rabbit.out)"
  check_owner QELT_AMQP_DIST_PORT "$DIST_PORT" "$pid" "RabbitMQ node (log: $STATE/rabbit.out)"
  [ -f "$STATE/epmd.pid" ] ||
    fail "port $EPMD_PORT (QELT_EPMD_PORT) is held by$(describe_listeners "$EPMD_PORT"), not by the epmd of the node started here."
  started=1
  echo "export QELT_TEST_REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0"
  echo "export QELT_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/%2f"
  echo "export QELT_TEST_AMQPS_URL=amqps://guest:guest@localhost:$AMQPS_PORT/%2f"
  echo "export QELT_TEST_AMQP_CA=$STATE/tls/ca.pem"
  echo "export QELT_TEST_REDIS_PORT=$REDIS_PORT"
  echo "export QELT_TEST_AMQP_NODE=$NODE"
  echo "export QELT_TEST_SERVICES_DIR=$STATE"
}

# Whether the process a pid file names still is the program started here
# (a pid may have been reused since), and not a zombie (the init of some
# machines leaves orphans unreaped).
running() {
  local pid state
  pid="$(cat "$1" 2>/dev/null || true)"
  [ -n "$pid" ] || return 1
  state="$(ps -o stat= -p "$pid" 2>/dev/null)" || return 1
  [[ "$state" != Z* ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]
}

# Ends this start's processes (only those named PROGRAM, when given):
# SIGTERM, then SIGKILL to any still there after 10 s. A process that has
# exited shows neither environment nor working folder, so a child of ours that
# ends counts as gone before it is reaped.
end_processes() {
  local program="${1:-}" pid pids=() left
  for pid in $(our_processes); do
    if [ -z "$program" ] || [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$program" ]; then pids+=("$pid"); fi
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 100); do
    left="$(our_processes | grep -Fx "${pids[@]/#/-e}" || true)"
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -9 $left 2>/dev/null || true
}

# Ends what the start recorded in the state folder, then removes what start
# made there. Without a record (nothing was started there, or it was stopped
# already) nothing is touched.
stop() {
  if [ ! -f "$RECORD" ]; then
    echo "services.sh: nothing was started in $STATE (no services.env there); nothing to stop." >&2
    return 0
  fi
  if ! read_record; then
    echo "services.sh: $RECORD was not written by this script; leaving $STATE as it is." >&2
    return 1
  fi
  # The node first, so that it stops cleanly (it does on SIGTERM); rabbitmqctl
  # is not needed for that, and would start an epmd of its own where none
  # listens.
  end_processes beam.smp
  end_processes
  local left
  for _ in $(seq 50); do
    left="$(our_processes)"
    [ -n "$left" ] || break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "services.sh: processes started in $STATE are still running after SIGKILL: ${left//$'\n'/ }" >&2
    return 1
  fi
  local entry
  for entry in "${STATE_ENTRIES[@]}"; do rm -rf "${STATE:?}/$entry"; done
  rmdir "$STATE" 2>/dev/null || true
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
