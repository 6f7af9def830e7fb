#!/usr/bin/env bash
# Installs what is missing, builds, starts Redis and RabbitMQ on loopback, and
# runs every test (GoogleTest and pytest through ctest). Under CI (CI=true) or
# with --sanitize, the same tests then run once more in a build with address
# and undefined-behaviour sanitizers, each fuzz target runs for a fixed time
# (QELT_FUZZ_SECONDS, 20 by default), and the tests of the parts that share
# state between threads run under ThreadSanitizer.
set -euo pipefail
# The supervised run, its traps, and the checkout as working folder (see
# scripts/test_run.sh).
case "$0" in */*) here="${0%/*}" ;; *) here=. ;; esac
# shellcheck source=scripts/test_run.sh
. "$here/test_run.sh"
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
