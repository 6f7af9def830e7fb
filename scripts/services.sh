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
# those that run as the caller, whatever ports its caller's environment names.
# The state folder (QELT_SERVICES_DIR, by default one per user under TMPDIR;
# a relative name is taken from the working folder itself) must be the
# caller's alone, under folders no one else can change (each owned by root or
# the caller and writable by no one else, unless it has the sticky bit), with
# no link on the way; a start or stop holds a lock on it throughout, and a
# second start there refuses at once. A start that does not finish (a
# failure, SIGINT, SIGTERM or SIGHUP, or SIGKILL to the process its caller
# started) stops all it started; a stop cannot be interrupted.
# With QELT_SERVICES_CLAIM set to 32 hex digits, start uses them as its token,
# and stop ends only servers started with that token: a caller can arm its stop
# before its start without ever stopping servers of someone else's start.
# QELT_RABBITMQ_WAIT is how long start waits for the RabbitMQ node to answer,
# in whole seconds (120 by default).
set -euo pipefail

# The process the caller started only waits, in scripts/supervise.pl, and
# this script runs again as its child: bash can lose a SIGINT that comes while
# it runs a program or expands $(...), loop forever taking one, or fail to
# read a trap that runs then. The child runs in a session of its own and is
# passed the first SIGINT (as SIGUSR1), SIGTERM or SIGHUP; a stop's ignores
# all three. Up to the exec nothing runs a program, so a signal before it ends
# the script before it did anything. supervise.pl stands beside this script's
# own file, which Perl finds through any link the caller ran it by.
if [ "${QELT_SUPERVISED:-}" != "$PPID" ]; then
  supervise=(--session)
  [ "${1:-}" != stop ] || supervise+=(--uninterruptible)
  exec /usr/bin/perl -MCwd=abs_path -e '
    (my $beside = abs_path(shift)) =~ s{[^/]*\z}{supervise.pl};
    do $beside;
    die "services.sh: cannot run $beside: ", $@ || $!, "\n";
  ' -- "$0" "${supervise[@]}" -- "$BASH" -- "$0" "$@"
fi
unset QELT_SUPERVISED

# A start's handling of an interrupt (SIGUSR1 stands for SIGINT): the start
# ends, and its exit stops what it started; signals are ignored from the
# first on, so that no second one cuts that stop short. While the state
# folder is taken (whether this start made it is known only once mkdir
# returns) a signal waits for that step to end. One that comes once the start
# has written its exports changes nothing: the servers run, as the caller was
# told.
interrupted() {
  if [ -n "${holding:-}" ]; then
    pending="$1 $2"
    return
  fi
  trap '' INT TERM HUP USR1 PIPE
  [ "${started:-}" != 1 ] || exit 0
  echo "services.sh: SIG$2 interrupted the start; it stops what it had started." >&2 || true
  exit "$1"
}

# Armed before the first program runs. Once begun, a stop finishes: an
# interrupt would leave servers running, in sessions no later Ctrl+C reaches.
if [ "${1:-}" = stop ]; then
  trap '' INT TERM HUP USR1
else
  trap 'interrupted 130 INT' INT USR1
  trap 'interrupted 143 TERM' TERM
  trap 'interrupted 129 HUP' HUP
fi
umask 077

STATE="${QELT_SERVICES_DIR:-${TMPDIR:-/tmp}/qelt-services-$(id -u)}"
case "$(basename -- "$STATE")" in
  . | ..)
    echo "services.sh: QELT_SERVICES_DIR must end in the state folder's own name, not in . or .. (it is $STATE)." >&2
    exit 1 ;;
esac
# Every program is given the state folder by its full name: Redis opens its
# log after it changes folder, and a name beginning with - is no option. The
# name is taken as written (. and .. resolved by the name alone), and a link
# on the way is refused, never followed: where a link leads is up to whoever
# may change it, and a stop would look for the record where it leads then,
# not where the start put it.
case "$STATE" in /*) ;; *) STATE="$(pwd -P)/$STATE" ;; esac
STATE_PARENT="$(realpath -m -s -- "$(dirname -- "$STATE")")"
STATE="${STATE_PARENT%/}/$(basename -- "$STATE")"
# The folders above the state folder, from / down (a name may hold a line
# break).
IFS=/ read -r -d '' -a parts < <(printf '%s\0' "${STATE_PARENT#/}") || true
PARENTS=(/)
for part in "${parts[@]}"; do PARENTS+=("${PARENTS[-1]%/}/$part"); done
RECORD="$STATE/services.env"
REDIS_PORT="${QELT_REDIS_PORT:-16379}"
AMQP_PORT="${QELT_AMQP_PORT:-15679}"
AMQPS_PORT="${QELT_AMQPS_PORT:-15671}"
EPMD_PORT="${QELT_EPMD_PORT:-14369}"
DIST_PORT="${QELT_AMQP_DIST_PORT:-25679}"
NODE="qelt-test@localhost"
TOKEN=""
CLAIM="${QELT_SERVICES_CLAIM:-}"
unset QELT_SERVICES_CLAIM
RABBIT_WAIT="${QELT_RABBITMQ_WAIT:-120}"
ME="$(id -u)"
lockfd=""
# Whether this script made the state folder, and holds its lock; whether the
# start has finished.
made=""
locked=""
started=""
# A signal that came while the state folder was taken, with its status.
holding=""
pending=""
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

# Whether the state folder is the caller's alone: a folder, not a link, owned
# by the caller, that no one else may enter. Anyone else could plant links in
# it, read the record, or replace what a start wrote.
private_folder() {
  [ -d "$STATE" ] && [ ! -L "$STATE" ] && [ "$(stat -c '%u %a' -- "$STATE")" = "$ME 700" ]
}

refuse_folder() {
  echo "services.sh: $STATE is not a folder of this user's alone (it must be a folder, not a link, owned by" \
    "uid $ME with mode 0700; it is: $(stat -c '%F owned by uid %u with mode 0%a' -- "$STATE" 2>/dev/null));" \
    "leaving it as it is; choose another QELT_SERVICES_DIR." >&2
  exit 1
}

# Fails when DIR, a folder above the state folder, is a link, naming it.
refuse_link_above() {
  if [ -L "$1" ]; then
    echo "services.sh: the state folder $STATE lies under $1, which is a link; this script follows no link on the" \
      "way to its state folder (whoever may change the link chooses where it leads, also between a start and its" \
      "stop); leaving it as it is; name the folder without the link, or choose another QELT_SERVICES_DIR." >&2
    exit 1
  fi
}

# Fails unless no one but root and the caller can change the folders above
# the state folder: each is a folder, not a link, owned by root or the caller,
# that no one else may write to unless its sticky bit keeps them from renaming
# what is not theirs. Anyone else could rename the checked state folder away
# at any moment and put one of their own in its place, whose files the
# servers would read (and RabbitMQ's start-up run). Folders missing above it
# are made, each in one checked already.
safe_parents() {
  local dir owner mode type
  for dir in "${PARENTS[@]}"; do
    if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
      mkdir -m 700 -- "$dir" 2>/dev/null || [ -d "$dir" ] || [ -L "$dir" ] ||
        { echo "services.sh: could not make $dir, above the state folder $STATE." >&2; exit 1; }
    fi
    refuse_link_above "$dir"
    read -r owner mode type <<<"$(stat -c '%u %a %F' -- "$dir" 2>/dev/null)" || true
    if [ "$type" != directory ] || { [ "$owner" != 0 ] && [ "$owner" != "$ME" ]; } ||
      (((8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0)); then
      echo "services.sh: the state folder $STATE lies under $dir, which another user could change (each folder" \
        "above the state folder must be a folder, not a link, owned by root or uid $ME, that no one else may" \
        "write to unless it has the sticky bit; it is: $(stat -c '%F owned by uid %u with mode 0%a' -- "$dir" \
        2>/dev/null)); they could put a folder of their own in its place; leaving it as it is; choose another" \
        "QELT_SERVICES_DIR." >&2
      exit 1
    fi
  done
}

# Opens the state folder and locks it (flock on the folder itself, so no lock
# file is ever opened), making the folder when it is missing: WAIT is how long
# to wait for another start or stop to finish, 0 to refuse at once. The lock
# is checked to be on the folder the path names still (a stop may have removed
# it meanwhile). Fails when it is busy.
lock_state() {
  local wait="$1"
  safe_parents
  for _ in 1 2 3 4 5; do
    if [ ! -e "$STATE" ] && [ ! -L "$STATE" ]; then
      mkdir -m 700 -- "$STATE" 2>/dev/null && made=1
    fi
    private_folder || refuse_folder
    exec {lockfd}<"$STATE"
    if ! flock -n "$lockfd"; then
      if [ "$wait" = 0 ]; then return 1; fi
      echo "services.sh: waiting for the start or stop under way in $STATE to finish" >&2
      flock -w "$wait" "$lockfd" || return 1
    fi
    if [ ! -L "$STATE" ] && [ "$STATE" -ef "/proc/$BASHPID/fd/$lockfd" ]; then
      private_folder || refuse_folder
      locked=1
      return 0
    fi
    exec {lockfd}<&-
    lockfd=""
  done
  echo "services.sh: $STATE keeps being removed and made again; leaving it." >&2
  exit 1
}

# Fails unless no entry of the state folder this script writes to is a link.
refuse_links() {
  local entry
  for entry in "${STATE_ENTRIES[@]}"; do
    if [ -L "$STATE/$entry" ]; then
      echo "services.sh: $STATE/$entry is a link; this script follows no link in its state folder;" \
        "leaving $STATE as it is." >&2
      exit 1
    fi
  done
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
  [ -f "$RECORD" ] && [ ! -L "$RECORD" ] || return 1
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

# The processes this start made that still run, one pid a line: those that
# carry its token and run as the caller (grep fails on the files of processes
# that end meanwhile: not a failure here). Redis keeps its environment, as it
# is told not to write its process title over it.
our_processes() {
  local file pid uids
  for file in $(grep -lsxzF "QELT_SERVICES_TOKEN=$TOKEN" /proc/[0-9]*/environ || true); do
    pid="${file#/proc/}"
    pid="${pid%/environ}"
    # Real, effective, saved and file-system uid alike.
    uids="$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status" 2>/dev/null)" || continue
    if [ "$uids" = "$ME $ME $ME $ME" ]; then echo "$pid"; fi
  done
}

# Shows the ends of the logs named: a start that fails removes them with its
# state folder.
show_ends() {
  local log
  for log in "$@"; do
    if [ -s "$log" ]; then
      echo "services.sh: the end of $log:" >&2
      tail -20 -- "$log" >&2
    fi
  done
}

# A throwaway CA and a certificate for `localhost` signed by it, for the
# broker's TLS listener; the tests trust the CA explicitly.
make_certificates() {
  local dir="$STATE/tls"
  mkdir -m 700 -- "$dir"
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    > "$dir/server.ext"
  # In a subshell, so that this script's own output is never the log's: a
  # signal handled meanwhile says so where the caller sees it.
  if ! (openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=qelt test CA" \
          -keyout "$dir/ca.key" -out "$dir/ca.pem" \
          -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
        openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
          -keyout "$dir/server.key" -out "$dir/server.csr" &&
        openssl x509 -req -days 7 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 1 \
          -extfile "$dir/server.ext" -out "$dir/server.pem") >"$dir/openssl.log" 2>&1; then
    show_ends "$dir/openssl.log"
    echo "services.sh: could not make the TLS certificates; openssl's output ends above." >&2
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

# The pids of the processes with a TCP socket on a port (listening, or in any
# other state with STATES "-a"), one a line; one whose process cannot be seen
# gives "?".
holders() {
  local line pids
  ss -Htnp "${2:--l}" "sport = :$1" | while read -r line; do
    pids="$(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2 || true)"
    echo "${pids:-?}"
  done | sort -u
}

listeners() { holders "$1" -l; }

# describe_holders PORT [STATES [WHEN NONE]]
describe_holders() {
  local pid out=""
  for pid in $(holders "$1" "${2:--l}"); do
    if [ "$pid" = "?" ]; then
      out+=" (a process this user cannot see)"
    else
      out+=" (pid $pid, $(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
    fi
  done
  echo "${out:-${3:- (none)}}"
}

# The ports among PORT:ADDRESS[,ADDRESS]... that a server could not listen on
# at each address, one a line. Binding as the servers do (reusing the address)
# and listening is refused on a port another socket holds, listening or only
# bound; a bound socket shows in no listing. An address this machine does not
# have (::1 where IPv6 is off, as in many containers) is no one's: no server
# listens there, so nothing there can be mistaken for ours.
unusable_ports() {
  /usr/bin/python3 -c '
import errno, socket, sys
for item in sys.argv[1:]:
    port, addresses = item.split(":", 1)
    for address in addresses.split(","):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        try:
            s = socket.socket(family)
        except OSError:
            continue  # no IPv6 here: nothing can hold the port there
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, int(port)))
            s.listen(1)
        except OSError as e:
            if e.errno == errno.EADDRNOTAVAIL:
                continue
            print(port)
            break
        finally:
            s.close()
' "$@"
}

# Fails unless every port is free: a server of this start can listen on it at
# each address it listens on (epmd listens on [::1] as well, where loopback
# has IPv6).
check_free() {
  local name port busy
  busy="$(unusable_ports "$REDIS_PORT:127.0.0.1" "$AMQP_PORT:127.0.0.1" "$AMQPS_PORT:127.0.0.1" \
    "$EPMD_PORT:127.0.0.1,::1" "$DIST_PORT:127.0.0.1")"
  for name in QELT_REDIS_PORT:$REDIS_PORT QELT_AMQP_PORT:$AMQP_PORT QELT_AMQPS_PORT:$AMQPS_PORT \
    QELT_EPMD_PORT:$EPMD_PORT QELT_AMQP_DIST_PORT:$DIST_PORT; do
    port="${name#*:}"
    if grep -qx "$port" <<<"$busy"; then
      fail "port $port (${name%%:*}) is already in use by$(describe_holders "$port" -a " a socket bound to it that does not listen"); the tests would talk to that server, not to one started here."
    fi
  done
}

# check_owner VARIABLE PORT PID WHAT LOG...: fails, showing the ends of the
# logs, unless the process is alive and is the only listener on the port.
check_owner() {
  local variable="$1" port="$2" pid="$3" what="$4" found
  shift 4
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    show_ends "$@"
    fail "the $what exited instead of listening on port $port ($variable); the ends of its logs, where it wrote" \
      "any, are above."
  fi
  found="$(listeners "$port")"
  if [ "$found" != "$pid" ]; then
    show_ends "$@"
    fail "port $port ($variable) is held by$(describe_holders "$port"), not by the $what started here (pid $pid)."
  fi
}

# The exit of a start before it has anything of its own to stop (refused, or
# interrupted): it removes the state folder it holds, or made, when that is
# empty (made here, found so, or cleared of what an earlier start left), and
# no other start or stop holds it. The lock is taken on the folder this start
# opened, never by its name: flock(1) makes a file of a name that is gone.
# Signals wait until this is done.
leave_folder() {
  trap '' INT TERM HUP USR1
  if [ -n "$locked" ] || { [ -n "$made" ] && [ -n "$lockfd" ] && flock -n "$lockfd" 2>/dev/null &&
    [ "$STATE" -ef "/proc/$BASHPID/fd/$lockfd" ]; }; then
    rmdir -- "$STATE" 2>/dev/null || true
  fi
}

# The exit of a start that did not finish: ends what it started and removes
# its state. Its background jobs are ended first (rabbitmqctl wait among them,
# and any not yet a server, whose environment holds no token yet, as it is
# given at its exec). Signals wait until this is done.
abandon_start() {
  trap '' INT TERM HUP USR1
  [ "$started" = 1 ] && return
  set +e
  # shellcheck disable=SC2046
  kill $(jobs -pr) 2>/dev/null
  end_and_remove
}

start() {
  command -v ss >/dev/null || { echo "services.sh: ss (Debian package iproute2) is needed" >&2; exit 1; }
  command -v flock >/dev/null || { echo "services.sh: flock (Debian package util-linux) is needed" >&2; exit 1; }
  if [ -n "$CLAIM" ] && ! [[ "$CLAIM" =~ ^[0-9a-f]{32}$ ]]; then
    echo "services.sh: QELT_SERVICES_CLAIM must be 32 hex digits." >&2
    exit 1
  fi
  if ! [[ "$RABBIT_WAIT" =~ ^[1-9][0-9]{0,5}$ ]]; then
    echo "services.sh: QELT_RABBITMQ_WAIT must be a whole number of seconds from 1 to 999999 (it is" \
      "'$RABBIT_WAIT'); nothing started." >&2
    exit 1
  fi
  trap leave_folder EXIT
  # A signal meanwhile waits (see interrupted): the exit must know whether
  # this start made the folder and holds it.
  local busy=""
  holding=1
  lock_state 0 || busy=1
  holding=""
  # shellcheck disable=SC2086
  [ -z "$pending" ] || interrupted $pending
  if [ -n "$busy" ]; then
    echo "services.sh: $STATE is in use by another start or stop; wait for it, or choose another QELT_SERVICES_DIR." >&2
    exit 1
  fi
  # Every program started here works in the state folder: Python and Erlang
  # take modules from the folder they start in before their own, and the
  # caller's may be open to others.
  cd -- "$STATE"
  refuse_links
  # Servers of an earlier start in the same folder may be serving someone's
  # tests: replacing them would hand those tests to this start's servers. Its
  # record is read in a subshell, which keeps this start's ports.
  if [ -e "$RECORD" ]; then
    local earlier
    if ! earlier="$(read_record && our_processes)"; then
      echo "services.sh: $RECORD was not written by this script; leaving $STATE as it is." >&2
      exit 1
    fi
    if [ -n "$earlier" ]; then
      echo "services.sh: servers started earlier in $STATE are still running; end them with" \
        "'QELT_SERVICES_DIR=$STATE scripts/services.sh stop' or choose another QELT_SERVICES_DIR." >&2
      exit 1
    fi
  fi
  # Files of this script's names are left from an earlier start whose servers
  # are all gone (ended, killed, or lost with a reboot that kept the folder):
  # stale. The folder itself stays, locked by this start.
  local entry
  for entry in "${STATE_ENTRIES[@]}"; do rm -rf -- "${STATE:?}/$entry"; done
  TOKEN="${CLAIM:-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')}"
  # From here on, a start that does not finish (a failure, or a signal) ends
  # all it started. A signal ends the start at once, even in the middle of a
  # wait (which is why long waits run in the background).
  trap abandon_start EXIT
  # Nothing this start writes replaces a file already there.
  set -o noclobber
  write_record
  check_free
  mkdir -m 700 -- "$STATE/rabbit-home" "$STATE/rabbit-mnesia" "$STATE/rabbit-log"
  # In the foreground of its own session, so that its pid is known even when
  # it exits at once (a daemon that cannot listen writes no pid file). The
  # servers hold no copy of the lock, which would outlive this start.
  (exec env QELT_SERVICES_TOKEN="$TOKEN" setsid redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' \
    --appendonly no --set-proc-title no --daemonize no --logfile "$STATE/redis.log" --dir "$STATE") \
    </dev/null >/dev/null 2>&1 {lockfd}<&- &
  pid=$!
  echo "$pid" >"$STATE/redis.pid"
  # 10 s by the clock: on a busy machine each look takes long.
  local end=$((SECONDS + 10))
  while kill -0 "$pid" 2>/dev/null && ! redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && [ "$SECONDS" -lt "$end" ]; do
    sleep 0.1
  done
  check_owner QELT_REDIS_PORT "$REDIS_PORT" "$pid" "Redis server" "$STATE/redis.log"
  if ! redis-cli -p "$REDIS_PORT" ping >/dev/null; then
    show_ends "$STATE/redis.log"
    fail "the Redis server on port $REDIS_PORT (QELT_REDIS_PORT) does not answer."
  fi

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
  (exec env "${RABBIT_ENV[@]}" setsid /usr/lib/rabbitmq/bin/rabbitmq-server) </dev/null \
    >"$STATE/rabbit.out" 2>&1 {lockfd}<&- &
  server_job=$!
  echo "$server_job" >"$STATE/rabbit-server.pid"
  status=0
  # rabbitmqctl's own bound (10 s by default) is too short for a node booting
  # on a busy machine: it is given the whole wait less 10 s, to end by itself
  # before timeout ends it. Its own distribution port is any free one: by
  # default it takes the first free of 35672-35682, which may be the node's,
  # before the node listens there.
  timeout "$RABBIT_WAIT" env "${RABBIT_ENV[@]}" RABBITMQ_CTL_DIST_PORT_MIN=0 RABBITMQ_CTL_DIST_PORT_MAX=0 \
    /usr/lib/rabbitmq/bin/rabbitmqctl -n "$NODE" -t $((RABBIT_WAIT > 10 ? RABBIT_WAIT - 10 : RABBIT_WAIT)) \
    wait "$STATE/rabbit.pid" \
    </dev/null >"$STATE/rabbit-wait.out" 2>&1 {lockfd}<&- &
  wait_job=$!
  # A node that exits while booting fails the start at once; rabbitmqctl
  # would wait out its bound for a pid file that never comes.
  ended=""
  wait -n -p ended "$wait_job" "$server_job" || status=$?
  if [ "$ended" = "$server_job" ]; then
    status="the node exited with status $status while rabbitmqctl waited for it"
  else
    [ "$status" = 0 ] || status="rabbitmqctl wait ended with status $status"
  fi
  # The node (or rabbitmqctl) starts an epmd of its own on a port that was
  # free: that listener carries our token.
  epmd_pid="$(listeners "$EPMD_PORT")"
  if [ "$(cat "/proc/$epmd_pid/comm" 2>/dev/null)" = epmd ] && grep -qx "$epmd_pid" <<<"$(our_processes)"; then
    echo "$epmd_pid" >"$STATE/epmd.pid"
  fi
  local logs=("$STATE/rabbit-wait.out" "$STATE/rabbit.out" "$STATE/rabbit-log/$NODE.log")
  if [ "$status" != 0 ]; then
    show_ends "${logs[@]}"
    # Out of time (timeout's status, or rabbitmqctl's own): a slow boot, not
    # a port another holds.
    if [ "$status" = "rabbitmqctl wait ended with status 124" ] ||
      [ "$status" = "rabbitmqctl wait ended with status 75" ]; then
      echo "services.sh: RabbitMQ did not answer within $RABBIT_WAIT s (QELT_RABBITMQ_WAIT sets the wait; on a busy" \
        "machine the node boots slowly); its log is $STATE/rabbit-log/$NODE.log, its output $STATE/rabbit.out:" \
        "their ends are above, as this failed start removes its state folder." >&2
      exit 1
    fi
    fail "RabbitMQ did not start ($status); the ends of its output and log are above."
  fi
  pid="$(cat "$STATE/rabbit.pid" 2>/dev/null || true)"
  check_owner QELT_AMQP_PORT "$AMQP_PORT" "$pid" "RabbitMQ node" "${logs[@]}"
  check_owner QELT_AMQPS_PORT "$AMQPS_PORT" "$pid" "RabbitMQ node" "${logs[@]}"
  check_owner QELT_AMQP_DIST_PORT "$DIST_PORT" "$pid" "RabbitMQ node" "${logs[@]}"
  [ -f "$STATE/epmd.pid" ] ||
    fail "port $EPMD_PORT (QELT_EPMD_PORT) is held by$(describe_holders "$EPMD_PORT"), not by the epmd of the node started here."
  echo "export QELT_TEST_REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0"
  echo "export QELT_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/%2f"
  echo "export QELT_TEST_AMQPS_URL=amqps://guest:guest@localhost:$AMQPS_PORT/%2f"
  # Quoted for the shell that reads them: the folder's name may hold spaces.
  printf 'export QELT_TEST_AMQP_CA=%q\n' "$STATE/tls/ca.pem"
  echo "export QELT_TEST_REDIS_PORT=$REDIS_PORT"
  echo "export QELT_TEST_AMQP_NODE=$NODE"
  printf 'export QELT_TEST_SERVICES_DIR=%q\n' "$STATE"
  # Finished: from here on the servers are the caller's to stop.
  started=1
}

# Ends this start's processes (only those named PROGRAM, when given):
# SIGTERM, then SIGKILL to any still there 10 s later, by the clock (on a busy
# machine a look through the processes takes long, and a node that is booting
# ignores SIGTERM). A process that has exited shows no environment, so a child
# of ours that ends counts as gone before it is reaped.
end_processes() {
  local program="${1:-}" pid pids=() left end
  for pid in $(our_processes); do
    if [ -z "$program" ] || [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$program" ]; then pids+=("$pid"); fi
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  end=$((SECONDS + 10))
  while :; do
    left="$(our_processes | grep -Fx "${pids[@]/#/-e}" || true)"
    [ -n "$left" ] || return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -9 $left 2>/dev/null || true
}

# Ends the processes that carry TOKEN, then removes what start made in the
# state folder and the folder when nothing else is in it.
end_and_remove() {
  # The node first, so that it stops cleanly (it does on SIGTERM); rabbitmqctl
  # is not needed for that, and would start an epmd of its own where none
  # listens.
  end_processes beam.smp
  end_processes
  # Again for as long as any is left, with no new round begun 25 s on: one
  # that ended may have started another after the last look (rabbitmqctl or
  # the node an epmd).
  local left end=$((SECONDS + 25))
  while left="$(our_processes)" && [ -n "$left" ]; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "services.sh: processes started in $STATE are still running after SIGKILL: ${left//$'\n'/ }" >&2
      return 1
    fi
    end_processes
  done
  local entry
  for entry in "${STATE_ENTRIES[@]}"; do rm -rf -- "${STATE:?}/$entry"; done
  rmdir -- "$STATE" 2>/dev/null || true
}

# Ends what the start recorded in the locked state folder, then removes what
# it made there.
stop_locked() {
  if ! read_record; then
    echo "services.sh: $RECORD was not written by this script; leaving $STATE as it is." >&2
    return 1
  fi
  if [ -n "$CLAIM" ] && [ "$TOKEN" != "$CLAIM" ]; then
    echo "services.sh: the servers recorded in $STATE were started by another start; leaving them." >&2
    return 0
  fi
  end_and_remove
}

# Without a record (nothing was started there, or it was stopped already)
# nothing is touched. A start or stop under way there is waited for. A link
# above the state folder is refused before the record is looked for: through
# it, the stop would find no record where the start left one.
stop() {
  local none="services.sh: nothing was started in $STATE (no services.env there); nothing to stop." dir
  for dir in "${PARENTS[@]}"; do
    [ -e "$dir" ] || [ -L "$dir" ] || break
    refuse_link_above "$dir"
  done
  if [ ! -e "$RECORD" ] && [ ! -L "$RECORD" ]; then
    echo "$none" >&2
    return 0
  fi
  private_folder || refuse_folder
  command -v flock >/dev/null || { echo "services.sh: flock (Debian package util-linux) is needed" >&2; exit 1; }
  if ! lock_state 300; then
    echo "services.sh: $STATE stayed in use by another start or stop for 300 s; nothing stopped." >&2
    return 1
  fi
  if [ ! -e "$RECORD" ] && [ ! -L "$RECORD" ]; then
    echo "$none" >&2
    rmdir -- "$STATE" 2>/dev/null || true
    return 0
  fi
  stop_locked
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
