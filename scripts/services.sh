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
set -euo pipefail

STATE="${QELT_SERVICES_DIR:-${TMPDIR:-/tmp}/qelt-services}"
REDIS_PORT="${QELT_REDIS_PORT:-16379}"
AMQP_PORT="${QELT_AMQP_PORT:-15679}"
AMQPS_PORT="${QELT_AMQPS_PORT:-15671}"
EPMD_PORT="${QELT_EPMD_PORT:-14369}"
DIST_PORT="${QELT_AMQP_DIST_PORT:-25679}"
NODE="qelt-test@localhost"

rabbit_env() {
  export HOME="$STATE/rabbit-home"
  export RABBITMQ_NODENAME="$NODE"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$AMQP_PORT"
  export RABBITMQ_DIST_PORT="$DIST_PORT"
  export ERL_EPMD_PORT="$EPMD_PORT"
  export ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$STATE/rabbit-mnesia"
  export RABBITMQ_LOG_BASE="$STATE/rabbit-log"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$STATE/rabbit-plugins"
  export RABBITMQ_CONFIG_FILE="$STATE/rabbitmq"
  export RABBITMQ_PID_FILE="$STATE/rabbit.pid"
  export RABBITMQ_CONF_ENV_FILE="$STATE/rabbitmq-env.conf"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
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

# Ends start: stops what this run started, names the port variables, fails.
fail() {
  echo "services.sh: $1" >&2
  echo "services.sh: choose free ports with $PORT_VARIABLES (now $REDIS_PORT, $AMQP_PORT, $AMQPS_PORT, $EPMD_PORT, $DIST_PORT)." >&2
  stop >/dev/null 2>&1 || true
  exit 1
}

# The pids of the processes listening on a TCP port, one a line; a listener
# whose process cannot be seen gives "?".
listeners() {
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
  local name port
  for name in QELT_REDIS_PORT:$REDIS_PORT QELT_AMQP_PORT:$AMQP_PORT QELT_AMQPS_PORT:$AMQPS_PORT \
    QELT_EPMD_PORT:$EPMD_PORT QELT_AMQP_DIST_PORT:$DIST_PORT; do
    port="${name#*:}"
    if [ -n "$(listeners "$port")" ]; then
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
  if running "$STATE/redis.pid" redis-server || running "$STATE/rabbit.pid" beam.smp; then
    echo "services.sh: servers started earlier in $STATE are still running; end them with" \
      "'QELT_SERVICES_DIR=$STATE scripts/services.sh stop' or choose another QELT_SERVICES_DIR." >&2
    exit 1
  fi
  stop >/dev/null 2>&1 || true
  check_free
  mkdir -p "$STATE/rabbit-home" "$STATE/rabbit-mnesia" "$STATE/rabbit-log"
  # In the foreground of its own session, so that its pid is known even when
  # it exits at once (a daemon that cannot listen writes no pid file).
  (exec setsid redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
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
  echo "[]." > "$RABBITMQ_ENABLED_PLUGINS_FILE"
  : > "$RABBITMQ_CONF_ENV_FILE"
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
  (cd "$STATE" && exec setsid /usr/lib/rabbitmq/bin/rabbitmq-server) </dev/null >"$STATE/rabbit.out" 2>&1 &
  echo $! >"$STATE/rabbit-server.pid"
  status=0
  timeout 120 /usr/lib/rabbitmq/bin/rabbitmqctl -n "$NODE" wait "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || status=$?
  # The node starts its own epmd on a port that was free: that listener is
  # ours, and stop ends it by its pid.
  epmd_pid="$(listeners "$EPMD_PORT")"
  [ "$(cat "/proc/$epmd_pid/comm" 2>/dev/null)" = epmd ] && echo "$epmd_pid" >"$STATE/epmd.pid"
  if [ "$status" != 0 ]; then
    tail -20 "$STATE/rabbit.out" >&2 || true
    fail "RabbitMQ did not start; see $STATE/rabbit.out"
  fi
  pid="$(cat "$RABBITMQ_PID_FILE" 2>/dev/null || true)"
  check_owner QELT_AMQP_PORT "$AMQP_PORT" "$pid" "RabbitMQ node (log: $STATE/rabbit.out)"
  check_owner QELT_AMQPS_PORT "$AMQPS_PORT" "$pid" "RabbitMQ node (log: $STATE/rabbit.out)"
  check_owner QELT_AMQP_DIST_PORT "$DIST_PORT" "$pid" "RabbitMQ node (log: $STATE/rabbit.out)"
  [ -f "$STATE/epmd.pid" ] ||
    fail "port $EPMD_PORT (QELT_EPMD_PORT) is held by$(describe_listeners "$EPMD_PORT"), not by the epmd of the node started here."
  echo "export QELT_TEST_REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0"
  echo "export QELT_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/%2f"
  echo "export QELT_TEST_AMQPS_URL=amqps://guest:guest@localhost:$AMQPS_PORT/%2f"
  echo "export QELT_TEST_AMQP_CA=$STATE/tls/ca.pem"
  echo "export QELT_TEST_REDIS_PORT=$REDIS_PORT"
  echo "export QELT_TEST_AMQP_NODE=$NODE"
  echo "export QELT_TEST_SERVICES_DIR=$STATE"
}

# Whether the process a pid file names still is the program started here
# (a pid may have been reused since).
running() {
  local pid
  pid="$(cat "$1" 2>/dev/null || true)"
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]
}

kill_pidfile() {
  local f="$1" program="$2"
  [ -f "$f" ] || return 0
  local pid
  pid="$(cat "$f" 2>/dev/null || true)"
  if running "$f" "$program"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

stop() {
  kill_pidfile "$STATE/redis.pid" redis-server
  if [ -f "$STATE/rabbit.pid" ]; then
    rabbit_env
    timeout 60 /usr/lib/rabbitmq/bin/rabbitmqctl -n "$NODE" stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || true
  fi
  kill_pidfile "$STATE/rabbit.pid" beam.smp
  # The launcher script, for a node that never wrote its pid file.
  kill_pidfile "$STATE/rabbit-server.pid" rabbitmq-server
  kill_pidfile "$STATE/epmd.pid" epmd
  rm -rf "$STATE"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
