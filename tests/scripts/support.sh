# shellcheck shell=bash disable=SC2034,SC2154
# Pieces the checks of scripts/services.sh and scripts/test.sh share; sourced
# by them after they set `root` (the source tree) and `work` (their scratch
# folder).

holds=0

# hold MODE: a child finds five free loopback ports and keeps the first bound
# (MODE bind) or listening (MODE listen) until it is killed, at 127.0.0.1, or
# at [::1] alone with MODE bind6 or listen6; sets `holder` to its pid and
# redis, amqp, amqps, epmd and dist to the five ports. The ports come in a
# file of this hold's own, renamed into place once complete, so a reader never
# sees an earlier hold's ports nor half a line. They lie below the range the
# kernel hands out to outgoing connections, so that none of those takes one
# of them between their release and the servers' start.
hold() {
  local mode="$1" file="$work/ports.$((++holds))" line
  /usr/bin/python3 -I -c '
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
if mode.endswith("6"):
    s = socket.socket(socket.AF_INET6)
    s.bind(("::1", held[0].getsockname()[1]))
    held[0].close()
    held[0] = s
if mode.startswith("listen"):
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
  wait_until 30 made_or_ended "$file" "$holder" || true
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

# free_ports: five free loopback ports, held only while they are picked
# (hold bind, then release): sets redis, amqp, amqps, epmd and dist, `ports`
# (the five) and `port_env`, the assignments that hand them to services.sh
# (`env "${port_env[@]}" ...`).
free_ports() {
  hold bind
  release
  ports=("$redis" "$amqp" "$amqps" "$epmd" "$dist")
  port_env=(QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" QELT_EPMD_PORT="$epmd"
    QELT_AMQP_DIST_PORT="$dist")
}

# made_or_ended FILE PID: whether FILE is there, or PID (which makes it) has
# ended.
made_or_ended() { [ -e "$1" ] || ! kill -0 "$2" 2>/dev/null; }

# Ends the holder and waits until it is gone, so its port is free again.
release() {
  [ -n "$holder" ] || return 0
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=""
}

# make_test_tree DIR: DIR/scripts/test.sh, services.sh and the scripts they
# run are this tree's own (links), its set-up and build are no-ops, and
# `ctest` on the PATH that $work/bin puts first only records in $work/ran that
# a test run began: the test command's path up to its tests, without a build;
# with CTEST_HOLDS set it then waits, as a long test run does.
make_test_tree() {
  local dir="$1"
  mkdir -p "$dir/scripts" "$dir/build" "$work/bin"
  ln -s "$root/scripts/test.sh" "$root/scripts/test_run.sh" "$root/scripts/test_services.sh" \
    "$root/scripts/services.sh" "$root/scripts/supervise.pl" "$dir/scripts/"
  printf '#!/bin/sh\nexit 0\n' >"$dir/scripts/setup.sh"
  printf '#!/bin/sh\nexit 0\n' >"$dir/scripts/build.sh"
  printf '#!/bin/sh\necho "ctest $*" >>"%s/ran"\n[ -z "$CTEST_HOLDS" ] || exec sleep 600\n' "$work" >"$work/bin/ctest"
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

# spawn CMD...: runs CMD in the background as the leader of a session of its
# own, with SIGINT and SIGQUIT at their defaults (a script's background job
# ignores them), as a terminal runs its foreground job: `kill -INT -- -$job`
# then is a Ctrl+C. Sets `job`.
spawn() {
  /usr/bin/python3 -I -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGQUIT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])
' "$@" &
  job=$!
}

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds; fails once
# SECONDS have passed (by the clock: on a busy machine each poll takes longer).
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# wait_for MOMENT: polls MOMENT (a command) until it succeeds; fails when the
# spawned job ends first, or after 120 s.
wait_for() {
  wait_until 120 reached_or_job_ended "$1" && "$1"
}

reached_or_job_ended() { "$1" || job_ended; }

# Whether `rabbitmqctl wait` runs for the node whose home is in STATE.
rabbitmqctl_waits() {
  local pid
  for pid in $(processes_with_env "HOME=$1/rabbit-home"); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx wait; then return 0; fi
  done
  return 1
}

# The ports among PORT... that a server could not listen on at 127.0.0.1
# (nor at [::1]): held by a socket, listening or only bound. An address this
# machine does not have (::1 where IPv6 is off) holds nothing.
busy_ports() {
  /usr/bin/python3 -I -c '
import errno, socket, sys
for port in map(int, sys.argv[1:]):
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family)
        except OSError:
            continue
        with s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, port))
                s.listen(1)
            except OSError as e:
                if e.errno == errno.EADDRNOTAVAIL:
                    continue
                print(port)
                break
' "$@"
}

# Whether loopback has IPv6 here: [::1] exists to bind to.
ipv6_loopback() {
  /usr/bin/python3 -I -c '
import socket
with socket.socket(socket.AF_INET6) as s:
    s.bind(("::1", 0))
' 2>/dev/null
}

# What a start in STATE on PORT... left: its processes (by the node's home in
# their environment, or the state folder as their working folder; a zombie
# counts as gone) and its ports still held, described one a line.
leftovers() {
  local state="$1" pid
  shift
  for pid in $(processes_with_env "HOME=$state/rabbit-home") $(working_in "$state"); do
    if [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" != Z ] && [ -e "/proc/$pid" ]; then
      echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) still runs"
    fi
  done | sort -u
  for pid in $(busy_ports "$@"); do echo "port $pid is still held"; done
}

# nothing_left CASE WHAT STATE PORT...: after an interrupted start in STATE
# (WHAT says which interrupt and how it ended), passes when nothing of it is
# left (no process, no port held, no state folder), and says which.
nothing_left() {
  local case="$1" what="$2" state="$3" left
  shift 3
  left="$(leftovers "$state" "$@")"
  if [ -n "$left" ]; then
    echo "FAIL ($case): after $what: $left" | tr '\n' ' '
    echo
    return 1
  fi
  if [ -e "$state" ]; then
    echo "FAIL ($case): the interrupted start left its state folder: $(ls -A "$state")"
    return 1
  fi
  echo "ok ($case): $what, nothing left"
}

# tidy STATE: stops and kills whatever a faulty start left in STATE, before
# the next case.
tidy() {
  [ ! -e "$1/services.env" ] || QELT_SERVICES_DIR="$1" "$root/scripts/services.sh" stop >/dev/null 2>&1 || true
  sweep "$1"
}

# The processes whose working folder is DIR or inside it.
working_in() {
  local link dir
  for link in /proc/[0-9]*/cwd; do
    dir="$(readlink "$link" 2>/dev/null)" || continue
    case "$dir" in "$1" | "$1"/*) link="${link#/proc/}"; echo "${link%/cwd}" ;; esac
  done
}

# sweep DIR: kills what a faulty script left of its starts in DIR: processes
# with a home under it in their environment, or working inside it.
sweep() {
  local pid
  # shellcheck disable=SC2046
  for pid in $(grep -lszF "HOME=$1/" /proc/[0-9]*/environ | cut -d/ -f3) $(working_in "$1"); do
    [ "$pid" = "$$" ] || kill -9 "$pid" 2>/dev/null || true
  done
}

# Whether the spawned job has ended (a zombie, not yet waited for, has).
job_ended() {
  local state
  state="$(ps -o stat= -p "$job" 2>/dev/null)" || return 0
  [[ "$state" == Z* ]]
}

# interrupt SIGNAL: sends SIGNAL to the spawned job's process group, as a
# terminal does, and waits for the job to end (SIGKILL to the group after
# 180 s); sets `status` to its exit status.
interrupt() {
  kill -"$1" -- -"$job" 2>/dev/null || true
  if ! wait_until 180 job_ended; then
    echo "(the job did not end within 180 s of SIG$1; killed)"
    kill -9 -- -"$job" 2>/dev/null || true
  fi
  status=0
  # (Quiet: the shell would report a job a signal ended.)
  { wait "$job"; } 2>/dev/null || status=$?
}

# slow_program DIR NAME: DIR/NAME runs the NAME on the PATH now; then, its
# output closed, as a program a script reads in $(...) has printed all it
# will, it writes its parent's pid to $work/waits and waits until
# $work/sent is there (300 s at most). Once that is there, it is NAME itself.
slow_program() {
  mkdir -p "$1"
  # shellcheck disable=SC2016
  printf '#!/bin/sh\n%q "$@" || exit\nmark=%q\n' "$(command -v "$2")" "$work" >"$1/$2"
  cat >>"$1/$2" <<'EOF'
[ ! -e "$mark/sent" ] || exit 0
exec >&-
echo "$PPID" >"$mark/waits.tmp" && mv "$mark/waits.tmp" "$mark/waits"
n=0
while [ ! -e "$mark/sent" ] && [ "$n" -lt 3000 ]; do sleep 0.1; n=$((n + 1)); done
EOF
  chmod +x "$1/$2"
  rm -f "$work/waits" "$work/sent"
}

slow_program_waits() { [ -e "$work/waits" ]; }

# Whether process PID waits for a child of its to end.
waits_for_child() { [ "$(cat "/proc/$1/wchan" 2>/dev/null)" = do_wait ]; }

# sigint_as_program_ends LABEL: once the spawned job's slow program (see
# slow_program) has closed its output and the shell reading that waits for it
# to end, SIGINT to the job's own process alone, as `kill -INT PID` sends it;
# once taken, the program ends. Waits for the job to end (SIGKILL to its group
# after 180 s) and sets `status`; false, saying so, when the program never
# ran.
sigint_as_program_ends() {
  if ! wait_for slow_program_waits; then
    echo "FAIL ($1): the slow program never ran:"
    kill -9 -- -"$job" 2>/dev/null || true
    cat "$work/out" "$work/err"
    return 1
  fi
  wait_until 30 waits_for_child "$(cat "$work/waits")" || true
  kill -INT "$job"
  wait_until 30 sigint_taken || true
  : >"$work/sent"
  if ! wait_until 180 job_ended; then
    echo "(the job did not end within 180 s of SIGINT; killed)"
    kill -9 -- -"$job" 2>/dev/null || true
  fi
  status=0
  { wait "$job"; } 2>/dev/null || status=$?
}

# lock_folder DIR: a child takes the lock a start or stop holds on the state
# folder DIR (waiting for it), as one under way there does, and keeps it until
# unlock_folder; sets `locker`.
lock_folder() {
  rm -f "$work/locked"
  bash -c 'exec 9<"$1" && flock 9 && : >"$2" && exec sleep 600' _ "$1" "$work/locked" &
  locker=$!
  wait_until 60 made_or_ended "$work/locked" "$locker" || true
  if [ ! -e "$work/locked" ]; then
    echo "FAIL: the lock on $1 was not taken (the child ended, or 60 s passed)"
    exit 1
  fi
}

unlock_folder() {
  [ -n "$locker" ] || return 0
  kill "$locker" 2>/dev/null || true
  wait "$locker" 2>/dev/null || true
  locker=""
}

# Whether the spawned job's stop says it waits for the state folder.
stop_waits() { grep -q "waiting for the start or stop under way" "$work/err"; }

# Whether every process of the spawned job has taken the last SIGINT: none
# has it pending (one that ignores it never has).
sigint_taken() {
  local pid mask
  for pid in $(pgrep -g "$job"); do
    for mask in $(awk '/^(SigPnd|ShdPnd):/ { print $2 }' "/proc/$pid/status" 2>/dev/null); do
      (((16#$mask & 2) == 0)) || return 1
    done
  done
}

# stop_ctrl_c_twice LABEL: once the spawned job's stop (its errors in
# $work/err) waits for the state folder lock_folder holds, Ctrl+C to the job,
# and again once each of its processes has taken the first, and the folder
# freed; false, saying so, when the stop never waited.
stop_ctrl_c_twice() {
  local waited=0
  if ! wait_for stop_waits; then
    echo "FAIL ($1): the stop never waited for the state folder:"
    cat "$work/err"
    waited=1
  fi
  kill -INT -- -"$job" 2>/dev/null || true
  wait_until 30 sigint_taken || true
  kill -INT -- -"$job" 2>/dev/null || true
  unlock_folder
  return "$waited"
}
