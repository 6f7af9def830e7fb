#!/usr/bin/env bash
# Builds the C++ test binary with ThreadSanitizer (g++, its own build folder
# build-tsan/) and runs the tests of the parts that share state between
# threads: the memory cache and cache manager, the logger and its flush thread,
# the health-check tasks, the device controller, the protocol counters, the
# memory queue, the tracer, the metrics registry and the hook bus, and the Redis and AMQP backends
# when their tests are in the binary. Redis and RabbitMQ are started on
# loopback as scripts/test.sh does (unless the caller names running ones), so
# those tests run rather than fail.
#
#   scripts/tsan.sh                      the concurrent parts
#   scripts/tsan.sh --gtest_filter=X     any other selection
set -euo pipefail
# The supervised run, its traps, and the checkout as working folder (see
# scripts/test_run.sh).
case "$0" in */*) here="${0%/*}" ;; *) here=. ;; esac
# shellcheck source=scripts/test_run.sh
. "$here/test_run.sh"

filter='*MemoryCache*:*CacheManager*:*CacheContract*:*SharedOperations*:*Logger*:*LogFile*:*CheckTask*'
filter+=':*HealthChecker*:*DeviceController*:*ProtocolManager*:*MemoryQueue*:*QueueContract*:*Tracer*'
filter+=':*HookBus*:*ServiceMesh*:*Metrics*:*Redis*:*Amqp*:*AMQP*:*Rabbit*'

# -Wno-tsan: g++ warns at every fence Asio uses that ThreadSanitizer does not model them; the
# locks and atomics around them are what it checks.
start=$(date +%s)
if [ ! -f build-tsan/build.ninja ]; then
  cmake -S . -B build-tsan -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELT_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
ninja -C build-tsan ${QELT_JOBS:+-j"$QELT_JOBS"} qelt_cpp_tests
built=$(date +%s)

# Servers already named by the caller (QELT_TEST_REDIS_URL and QELT_TEST_AMQP_URL) are used as they are.
if [ -z "${QELT_TEST_REDIS_URL:-}" ] || [ -z "${QELT_TEST_AMQP_URL:-}" ]; then
  # As in scripts/test.sh (see scripts/test_services.sh).
  source scripts/test_services.sh
  start_test_services
fi

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(--gtest_filter="$filter")
# halt_on_error: the first race fails the run with its report; second_deadlock_stack for lock-order reports.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  build-tsan/qelt_cpp_tests --gtest_brief=1 "${args[@]}"
end=$(date +%s)
echo "tsan: build $((built - start)) s, tests $((end - built)) s"
