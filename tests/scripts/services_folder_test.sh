#!/usr/bin/env bash
# scripts/services.sh keeps its state in a folder of the caller's alone. It
# refuses a folder another user owns (among them the default folder, made
# first by someone else), a link, a folder others may enter, and a folder
# holding a link where a file of its own goes: it starts nothing, writes
# nothing through a link and leaves the folder as it was. A stop there does
# the same.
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

# What is in the scratch folder: names, owners, modes and link targets.
snapshot() {
  find "$work" \( -name out -o -name err -o -name stop-err -o -name 'ports.*' \) -prune -o \
    -printf '%p %u %m %l\n' | sort
  cat "$work/victim"
}

# A held port: a start that got past its folder would stop at the port
# check, before it starts any server.
hold bind
for case in other_users_default link_to_own_folder open_to_others link_inside; do
  "$case"
  before="$(snapshot)"
  status=0
  env -u QELT_SERVICES_DIR ${dir:+QELT_SERVICES_DIR="$dir"} TMPDIR="$work/tmp" QELT_REDIS_PORT="$redis" \
    QELT_AMQP_PORT="$amqp" QELT_AMQPS_PORT="$amqps" QELT_EPMD_PORT="$epmd" QELT_AMQP_DIST_PORT="$dist" \
    timeout 300 "$root/scripts/services.sh" start >"$work/out" 2>"$work/err" || status=$?
  after_start="$(snapshot)"
  stop_status=0
  env -u QELT_SERVICES_DIR ${dir:+QELT_SERVICES_DIR="$dir"} TMPDIR="$work/tmp" \
    timeout 120 "$root/scripts/services.sh" stop >>"$work/out" 2>"$work/stop-err" || stop_status=$?
  after_stop="$(snapshot)"
  if [ "$status" = 0 ] || [ -s "$work/out" ]; then
    echo "FAIL ($case): start succeeded in $dir (status $status):"
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
  elif ! grep -qF "$dir" "$work/err" || ! grep -Eq "not a folder of this user's alone|is a link" "$work/err"; then
    echo "FAIL ($case): start did not refuse the folder $dir itself (status $status):"
    cat "$work/err"
    failures=$((failures + 1))
  elif [ "$after_start" != "$before" ]; then
    echo "FAIL ($case): start changed the folder or wrote through a link:"
    diff <(echo "$before") <(echo "$after_start") || true
    failures=$((failures + 1))
  elif [ "$after_stop" != "$before" ] || ! grep -qF "$dir" "$work/stop-err"; then
    echo "FAIL ($case): stop (status $stop_status) changed the folder or wrote through a link, or did not name it:"
    cat "$work/stop-err"
    diff <(echo "$before") <(echo "$after_stop") || true
    failures=$((failures + 1))
  else
    echo "ok ($case): $(head -1 "$work/err")"
  fi
  rm -rf "$dir" "$work/mine"
done
release
exit "$failures"
