#!/usr/bin/env bash
# scripts/services.sh keeps its state in a folder of the caller's alone. It
# refuses a folder another user owns (among them the default folder, made
# first by someone else), a link, a folder others may enter, a folder holding
# a link where a file of its own goes or a record it did not write, a folder
# named by ., a folder inside one another user could change (who could put a
# folder of their own in its place; also one named over two lines), and a
# folder under a link (whose owner could lead the stop elsewhere than the
# start): it starts nothing, writes nothing through a link and leaves the
# folder as it was, naming what it refuses. A stop there does the same, also
# once the link leads elsewhere.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d -t qelt-services-folder-test.XXXXXX)"
holder=""
# shellcheck source=tests/scripts/support.sh
. "$root/tests/scripts/support.sh"
cleanup() {
  set +e
  release
  sweep "$work"
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
echo precious >"$work/victim"
# A shared scratch folder like /tmp, for the default state folder.
mkdir -m 1777 "$work/tmp"
status=0
env -u QELT_SERVICES_DIR TMPDIR="$work/tmp" "$root/scripts/services.sh" stop 2>"$work/err" || status=$?
default="$(sed -n 's/.*nothing was started in \(.*\) (no services.env there).*/\1/p' "$work/err")"
if [ "$status" != 0 ] || [[ "$default" != "$work/tmp/"* ]]; then
  echo "FAIL: stop did not name the default state folder under TMPDIR (status $status):"
  cat "$work/err"
  exit 1
fi

# Each case makes the folder and sets `dir`, the folder start is given.
other_users_default() {
  mkdir -m 777 "$default"
  for entry in services.env.tmp redis.pid redis.log rabbitmq.conf; do
    ln -s "$work/victim" "$default/$entry"
  done
  chown -R -h 65534:65534 "$default"
  dir="$default"
}
link_to_own_folder() {
  mkdir -m 700 "$work/mine"
  ln -s "$work/mine" "$work/link"
  dir="$work/link"
}
open_to_others() {
  mkdir -m 755 "$work/open"
  dir="$work/open"
}
link_inside() {
  mkdir -m 700 "$work/inside"
  ln -s "$work/victim" "$work/inside/services.env.tmp"
  ln -s "$work/victim" "$work/inside/redis.log"
  dir="$work/inside"
}
# A private folder holding a record this script did not write.
foreign_record() {
  mkdir -m 700 "$work/mine"
  echo 'PATH=/tmp' >"$work/mine/services.env"
  dir="$work/mine"
}
# A private folder named by . (which names no folder of its own to make or
# remove).
dot_name() {
  mkdir -m 700 "$work/mine"
  dir="$work/mine/."
}
# A private folder (or one to be made) in a folder others may write to
# without the sticky bit, in one of another user's, and two levels down from
# one others may write to, holding the record of a start whose servers are
# gone.
parent_open_to_others() {
  mkdir -m 777 "$work/above"
  mkdir -m 700 "$work/above/state"
  dir="$work/above/state"
}
parent_of_another_user() {
  mkdir -m 755 "$work/above"
  chown 65534:65534 "$work/above"
  dir="$work/above/state"
}
grandparent_open_to_others() {
  mkdir -m 777 "$work/above"
  mkdir -m 700 "$work/above/mine" "$work/above/mine/state"
  printf 'REDIS_PORT=1\nAMQP_PORT=2\nAMQPS_PORT=3\nEPMD_PORT=4\nDIST_PORT=5\nNODE=qelt-test@localhost\nTOKEN=%s\n' \
    "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$work/above/mine/state/services.env"
  dir="$work/above/mine/state"
}
# One of another user's whose name holds a line break (all of it is checked,
# not the part before the break).
parent_named_over_two_lines() {
  mkdir -m 755 "$work/above"$'\n'"x"
  chown 65534:65534 "$work/above"$'\n'"x"
  dir="$work/above"$'\n'"x/state"
}
# A folder to be made under the caller's own link to a folder of theirs, and
# one under another user's link in a shared sticky folder, leading to a
# folder of the caller's (with a state folder in it): the message names the
# link.
own_link_above() {
  mkdir -m 700 "$work/mine"
  ln -s "$work/mine" "$work/above"
  dir="$work/above/state"
  names="under $work/above, which is a link"
}
other_users_link_above() {
  mkdir -m 700 "$work/mine" "$work/mine/state"
  ln -s "$work/mine" "$work/tmp/shared"
  chown -h 65534:65534 "$work/tmp/shared"
  dir="$work/tmp/shared/state"
  names="under $work/tmp/shared, which is a link"
}

# What is in the scratch folder: names, owners, modes and link targets.
snapshot() {
  find "$work" \( -name out -o -name err -o -name stop-err -o -name 'ports.*' \) -prune -o \
    -printf '%p %u %m %l\n' | sort
  cat "$work/victim"
}

# A held port: a start that got past its folder would stop at the port
# check, before it starts any server.
hold bind
for case in other_users_default link_to_own_folder open_to_others link_inside foreign_record dot_name \
  parent_open_to_others parent_of_another_user grandparent_open_to_others parent_named_over_two_lines own_link_above \
  other_users_link_above; do
  names=""
  "$case"
  before="$(snapshot)"
  status=0
  env -u QELT_SERVICES_DIR ${dir:+QELT_SERVICES_DIR="$dir"} TMPDIR="$work/tmp" QELT_REDIS_PORT="$redis" \
    QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
  after_start="$(snapshot)"
  stop_status=0
  env -u QELT_SERVICES_DIR ${dir:+QELT_SERVICES_DIR="$dir"} TMPDIR="$work/tmp" \
    timeout -k 10 120 "$root/scripts/services.sh" stop >>"$work/out" 2>"$work/stop-err" || stop_status=$?
  after_stop="$(snapshot)"
  if [ "$status" = 0 ] || [ -s "$work/out" ]; then
    echo "FAIL ($case): start succeeded in $dir (status $status):"
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
  elif ! grep -qF "$dir" "$work/err" || ! grep -qF "${names:-$dir}" "$work/err" ||
    ! grep -Eq -e "not a folder of this user's alone|is a link" \
    -e "was not written by this script|which another user could change|own name" "$work/err"; then
    echo "FAIL ($case): start did not refuse the folder $dir itself (status $status):"
    cat "$work/err"
    failures=$((failures + 1))
  elif [ "$after_start" != "$before" ]; then
    echo "FAIL ($case): start changed the folder or wrote through a link:"
    diff <(echo "$before") <(echo "$after_start") || true
    failures=$((failures + 1))
  elif [ "$after_stop" != "$before" ] || ! grep -qF "${names:-$dir}" "$work/stop-err"; then
    echo "FAIL ($case): stop (status $stop_status) changed the folder or wrote through a link, or did not name it:"
    cat "$work/stop-err"
    diff <(echo "$before") <(echo "$after_stop") || true
    failures=$((failures + 1))
  else
    echo "ok ($case): $(head -1 "$work/err")"
  fi
  rm -rf "${dir%/.}" "$work/mine" "$work/above" "$work/above"$'\n'"x" "$work/tmp/shared"
done
release

# Another user's link in a shared sticky folder leads to a folder of the
# caller's, every port free: the start refuses, naming the link, and starts
# nothing. Its owner then points it at another folder of the caller's, where a
# start left its record: the stop refuses too, naming the link, rather than
# stop that start's servers or find no record and report nothing to stop.
hold bind
release
mkdir -m 700 "$work/mine" "$work/elsewhere" "$work/elsewhere/state"
printf 'REDIS_PORT=1\nAMQP_PORT=2\nAMQPS_PORT=3\nEPMD_PORT=4\nDIST_PORT=5\nNODE=qelt-test@localhost\nTOKEN=%s\n' \
  "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$work/elsewhere/state/services.env"
ln -s "$work/mine" "$work/tmp/shared"
chown -h 65534:65534 "$work/tmp/shared"
link_named="under $work/tmp/shared, which is a link"
status=0
QELT_SERVICES_DIR="$work/tmp/shared/state" QELT_REDIS_PORT="$redis" QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" \
  QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
  timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
left="$(leftovers "$work/mine/state" "$redis" "$amqp" "$amqps" "$epmd" "$dist")"
ln -sfn "$work/elsewhere" "$work/tmp/shared"
chown -h 65534:65534 "$work/tmp/shared"
stop_status=0
QELT_SERVICES_DIR="$work/tmp/shared/state" timeout -k 10 120 "$root/scripts/services.sh" stop \
  >"$work/out" 2>"$work/stop-err" || stop_status=$?
if [ "$status" = 0 ] || ! grep -qF "$link_named" "$work/err"; then
  echo "FAIL (re-pointed link above): start did not refuse the link (status $status):"
  cat "$work/err"
  failures=$((failures + 1))
elif [ -n "$left" ] || [ -e "$work/mine/state" ]; then
  echo "FAIL (re-pointed link above): the refused start left $left $(ls -d "$work/mine/state" 2>/dev/null)"
  failures=$((failures + 1))
elif [ "$stop_status" = 0 ] || ! grep -qF "$link_named" "$work/stop-err" ||
  [ ! -f "$work/elsewhere/state/services.env" ]; then
  echo "FAIL (re-pointed link above): stop did not refuse the link (status $stop_status), or went through it:"
  cat "$work/stop-err"
  failures=$((failures + 1))
else
  echo "ok (re-pointed link above): $(head -1 "$work/err")"
fi

# The script run by a link in another folder finds what it runs beside its
# own file, not beside the link.
mkdir -m 700 "$work/bin" "$work/linked"
ln -s "$root/scripts/services.sh" "$work/bin/services.sh"
status=0
QELT_SERVICES_DIR="$work/linked/state" timeout -k 10 120 "$work/bin/services.sh" stop >"$work/out" 2>"$work/err" ||
  status=$?
if [ "$status" != 0 ] || ! grep -q "nothing to stop" "$work/err"; then
  echo "FAIL (run by a link): stop ended with status $status:"
  cat "$work/err"
  failures=$((failures + 1))
else
  echo "ok (run by a link): $(head -1 "$work/err")"
fi
exit "$failures"
