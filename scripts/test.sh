#!/usr/bin/env bash
# Installs what is missing, builds, starts Redis and RabbitMQ on loopback, and
# runs every test (GoogleTest and pytest through ctest). Under CI (CI=true) or
# with --sanitize, the same tests then run once more in a build with address
# and undefined-behaviour sanitizers, each fuzz target runs for a fixed time
# (QELT_FUZZ_SECONDS, 20 by default), and the tests of the parts that share
# state between threads run under ThreadSanitizer.
set -euo pipefail
# An interrupt ends the run from the first line on. The process the caller
# started only waits, in scripts/supervise.pl, which runs this script again in
# the same process group (Ctrl+C reaches its programs as well) and passes a
# SIGINT sent to it alone on as SIGUSR1: bash can lose a SIGINT that comes
# while it runs a program or expands $(...), or loop forever taking it, and
# the run would go on to start the servers and run every test. Nothing before
# the exec runs a program. scripts/test_services.sh arms the stop of the
# servers with their start.
if [ "${QELT_SUPERVISED:-}" != "$PPID" ]; then
  case "$0" in */*) here="${0%/*}" ;; *) here=. ;; esac
  exec /usr/bin/perl -- "$here/supervise.pl" -- "$BASH" -- "$0" "$@"
fi
unset QELT_SUPERVISED
trap 'exit 130' INT USR1
trap 'exit 143' TERM
trap 'exit 129' HUP
# A relative state folder is named from the caller's working folder (by its
# own name, with no link on the way, as services.sh takes a relative name).
case "${QELT_SERVICES_DIR:-/}" in /*) ;; *) QELT_SERVICES_DIR="$(pwd -P)/$QELT_SERVICES_DIR" ;; esac
cd "$(dirname "$0")/.."
root="$PWD"

sanitize=0
[ "${CI:-}" = "true" ] && sanitize=1
if [ "${1:-}" = "--sanitize" ]; then sanitize=1; shift; fi

scripts/setup.sh
scripts/build.sh

# The servers, with their stop armed first (see scripts/test_services.sh).
source scripts/test_services.sh
start_test_services

(cd build && ctest --output-on-failure "$@")

if [ "$sanitize" = 1 ]; then
  if [ ! -f build-sanitize/build.ninja ]; then
    cmake -S . -B build-sanitize -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 \
      -DCMAKE_BUILD_TYPE=Debug -DQELT_SANITIZE=ON -DQELT_BENCH=OFF \
      $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  ninja -C build-sanitize ${QELT_JOBS:+-j"$QELT_JOBS"}
  (cd build-sanitize && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure "$@")
fi

if [ "$sanitize" = 1 ]; then
  scripts/fuzz.sh
  scripts/tsan.sh
fi
