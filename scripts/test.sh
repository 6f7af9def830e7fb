#!/usr/bin/env bash
# Installs what is missing, builds, starts Redis and RabbitMQ on loopback, and
# runs every test (GoogleTest and pytest through ctest). Under CI (CI=true) or
# with --sanitize, the same tests then run once more in a build with address
# and undefined-behaviour sanitizers, each fuzz target runs for a fixed time
# (QELT_FUZZ_SECONDS, 20 by default), and the tests of the parts that share
# state between threads run under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

sanitize=0
[ "${CI:-}" = "true" ] && sanitize=1
if [ "${1:-}" = "--sanitize" ]; then sanitize=1; shift; fi

scripts/setup.sh
scripts/build.sh

export QELT_SERVICES_DIR="${QELT_SERVICES_DIR:-$(mktemp -d -t qelt-services.XXXXXX)}"
# The stop is armed before the start, so that an interrupt at any moment leaves
# no server running. The claim makes it end only servers this run's start made:
# a start refused for servers an earlier start runs in this folder must not end
# them. A failed start has ended what it started and said why: stop here,
# before any test runs without its servers.
claim="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
trap 'QELT_SERVICES_CLAIM="$claim" scripts/services.sh stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
exports="$(QELT_SERVICES_CLAIM="$claim" scripts/services.sh start)" || exit
eval "$exports"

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
