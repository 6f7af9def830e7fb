#!/usr/bin/env bash
# Starts or stops the Redis and RabbitMQ servers the tests talk to, on
# loopback and private ports, with their data in one scratch folder.
#   scripts/services.sh start   prints the export lines for the test variables
# RabbitMQ also listens for TLS, with a certificate for `localhost` from a CA
# made at start (QELT_TEST_AMQP_CA).
#   scripts/services.sh stop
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
  if ! timeout 120 /usr/lib/rabbitmq/bin/rabbitmqctl -n "$NODE" wait "$RABBITMQ_PID_FILE" >/dev/null 2>&1; then
    echo "RabbitMQ did not start; see $STATE/rabbit.out" >&2
    tail -20 "$STATE/rabbit.out" >&2 || true
    exit 1
  fi
  echo "export QELT_TEST_REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0"
  echo "export QELT_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/%2f"
  echo "export QELT_TEST_AMQPS_URL=amqps://guest:guest@localhost:$AMQPS_PORT/%2f"
  echo "export QELT_TEST_AMQP_CA=$STATE/tls/ca.pem"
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
