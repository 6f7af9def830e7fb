# shellcheck shell=bash disable=SC2034,SC2154
# Pieces the checks of scripts/services.sh and scripts/test.sh share; sourced
# by them after they set `root` (the source tree) and `work` (their scratch
# folder).

holds=0

# hold MODE: a child finds five free loopback ports and keeps the first bound
# (MODE bind) or listening (MODE listen) until it is killed; sets `holder` to
# its pid and redis, amqp, amqps, epmd and dist to the five ports. The ports
# come in a file of this hold's own, renamed into place once complete, so a
# reader never sees an earlier hold's ports nor half a line. They lie below
# the range the kernel hands out to outgoing connections, so that none of
# those takes one of them between their release and the servers' start.
hold() {
  local mode="$1" file="$work/ports.$((++holds))" line
  /usr/bin/python3 -c '
import errno, os, random, socket, sys, time
mode, path = sys.argv[1:]
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    low = int(f.read().split()[0])


def free_on_ipv6(port):
    # epmd listens on [::1] as well.
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", port))
        return True
    except OSError as e:
        return e.errno != errno.EADDRINUSE


held = []
attempts = 0
while len(held) < 5:
    attempts += 1
    if attempts > 1000:
        sys.exit("no five free ports")
    port = random.randrange(20000, low) if low > 20000 else 0
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    if not free_on_ipv6(s.getsockname()[1]):
        s.close()
        continue
    held.append(s)
if mode == "listen":
    held[0].listen()
ports = [s.getsockname()[1] for s in held]
for s in held[1:]:
    s.close()
with open(path + ".tmp", "w") as f:
    f.write(" ".join(map(str, ports)) + "\n")
os.rename(path + ".tmp", path)
time.sleep(600)
' "$mode" "$file" &
  holder=$!
  for _ in $(seq 300); do
    [ -e "$file" ] && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -e "$file" ]; then
    echo "FAIL: the port holder ($mode) published no ports (it ended, or 30 s passed)"
    exit 1
  fi
  line="$(cat "$file")"
  if ! [[ "$line" =~ ^[0-9]+( [0-9]+){4}$ ]]; then
    echo "FAIL: the port holder ($mode) published '$line', not five ports"
    exit 1
  fi
  read -r redis amqp amqps epmd dist <<<"$line"
}

# Ends the holder and waits until it is gone, so its port is free again.
release() {
  [ -n "$holder" ] || return 0
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=""
}

# make_test_tree DIR: DIR/scripts/test.sh and services.sh are this tree's own
# (links), its set-up and build are no-ops, and `ctest` on the PATH that
# $work/bin puts first only records in $work/ran that a test run began: the
# test command's path up to its tests, without a build.
make_test_tree() {
  local dir="$1"
  mkdir -p "$dir/scripts" "$dir/build" "$work/bin"
  ln -s "$root/scripts/test.sh" "$root/scripts/services.sh" "$dir/scripts/"
  printf '#!/bin/sh\nexit 0\n' >"$dir/scripts/setup.sh"
  printf '#!/bin/sh\nexit 0\n' >"$dir/scripts/build.sh"
  printf '#!/bin/sh\necho "ctest $*" >>"%s/ran"\n' "$work" >"$work/bin/ctest"
  chmod +x "$dir/scripts/setup.sh" "$dir/scripts/build.sh" "$work/bin/ctest"
}

# run_test_command DIR STATE REDIS AMQP AMQPS EPMD DIST: runs DIR/scripts/test.sh
# outside CI (so it cannot go on to the sanitizer build) with those servers'
# folder and ports and none of the caller's test servers; its status goes to
# `status`, its output to $work/out and $work/err.
run_test_command() {
  local dir="$1" state="$2"
  status=0
  env -u CI -u QELT_TEST_REDIS_URL -u QELT_TEST_AMQP_URL -u QELT_TEST_AMQPS_URL -u QELT_TEST_AMQP_CA \
    PATH="$work/bin:$PATH" QELT_SERVICES_DIR="$state" QELT_REDIS_PORT="$3" QELT_AMQP_PORT="$4" \
    QELT_AMQPS_PORT="$5" QELT_EPMD_PORT="$6" QELT_AMQP_DIST_PORT="$7" \
    timeout 300 "$dir/scripts/test.sh" >"$work/out" 2>"$work/err" || status=$?
}

# The pids of the processes whose environment holds VAR=VALUE exactly (grep
# fails on the files of processes that end meanwhile: not a failure here).
processes_with_env() {
  local file
  for file in $(grep -lsxzF "$1" /proc/[0-9]*/environ || true); do
    file="${file#/proc/}"
    echo "${file%/environ}"
  done
}

# Whether PID runs as PROGRAM. A zombie does not: an orphan's, which the
# init of some machines never reaps, stays one.
runs_as() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ "$state" != Z* ]] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# The epmd processes listening on PORT.
epmd_on() {
  local pid
  for pid in $(ss -Hltnp "sport = :$1" | { grep -o 'pid=[0-9]*' || [ $? = 1 ]; } | cut -d= -f2); do
    if runs_as "$pid" epmd; then echo "$pid"; fi
  done
}
