#!/usr/bin/env bash
# Starts or stops the Redis and RabbitMQ servers the tests talk to, on
# loopback and private ports, with their data in one scratch folder.
#   scripts/services.sh start   prints the export lines for the test variables
#   scripts/services.sh stop
set -euo pipefail

STATE="${QELT_SERVICES_DIR:-${TMPDIR:-/tmp}/qelt-services}"
REDIS_PORT="${QELT_REDIS_PORT:-16379}"
AMQP_PORT="${QELT_AMQP_PORT:-15679}"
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

start() {
  stop >/dev/null 2>&1 || true
  mkdir -p "$STATE/rabbit-home" "$STATE/rabbit-mnesia" "$STATE/rabbit-log"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --daemonize yes --pidfile "$STATE/redis.pid" --logfile "$STATE/redis.log" --dir "$STATE"
  for _ in $(seq 100); do
    redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  redis-cli -p "$REDIS_PORT" ping >/dev/null

  rabbit_env
  echo "[]." > "$RABBITMQ_ENABLED_PLUGINS_FILE"
  : > "$RABBITMQ_CONF_ENV_FILE"
  printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users = none\n' "$AMQP_PORT" > "$STATE/rabbitmq.conf"
  # Detached, and holding none of our output: a caller reading this script's
  # output through a pipe must see it end.
  (cd "$STATE" && exec setsid /usr/lib/rabbitmq/bin/rabbitmq-server) </dev/null >"$STATE/rabbit.out" 2>&1 &
  if ! timeout 120 /usr/lib/rabbitmq/bin/rabbitmqctl -n "$NODE" wait "$RABBITMQ_PID_FILE" >/dev/null 2>&1; then
    echo "RabbitMQ did not start; see $STATE/rabbit.out" >&2
    tail -20 "$STATE/rabbit.out" >&2 || true
    exit 1
  fi
  echo "export QELT_TEST_REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0"
  echo "export QELT_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/%2f"
  echo "export QELT_TEST_REDIS_PORT=$REDIS_PORT"
  echo "export QELT_TEST_AMQP_NODE=$NODE"
  echo "export QELT_TEST_SERVICES_DIR=$STATE"
}

kill_pidfile() {
  local f="$1"
  [ -f "$f" ] || return 0
  local pid
  pid="$(cat "$f" 2>/dev/null || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

stop() {
  kill_pidfile "$STATE/redis.pid"
  if [ -d "$STATE/rabbit-home" ]; then
    rabbit_env
    timeout 60 /usr/lib/rabbitmq/bin/rabbitmqctl -n "$NODE" stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || true
    kill_pidfile "$RABBITMQ_PID_FILE"
    # epmd was started for this node on its own port: end it too.
    pkill -f "epmd.*-port $EPMD_PORT" 2>/dev/null || true
    ERL_EPMD_PORT="$EPMD_PORT" epmd -kill >/dev/null 2>&1 || true
  fi
  rm -rf "$STATE"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
