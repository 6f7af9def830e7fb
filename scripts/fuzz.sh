#!/usr/bin/env bash
# Builds the fuzz targets (clang + libFuzzer, into build-fuzz/) and runs each
# one for a fixed time from its seed corpus in fuzz/corpus/<target>/.
# Exits non-zero when any target crashes, leaks, hangs or runs out of memory;
# the input that did it is kept in build-fuzz/artifacts/<target>/ (replay it
# with build-fuzz/fuzz_<target> <file>; its log is build-fuzz/logs/<target>.log).
#
#   scripts/fuzz.sh [target ...]       all targets when none is named
#
#   QELT_FUZZ_SECONDS   run time per target (default 20)
#   QELT_FUZZ_RSS_MB    memory limit per target (default 2048)
#   QELT_FUZZ_SEED      fixed random seed, to repeat a run
#   QELT_JOBS           build jobs
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="$root/build-fuzz"
seconds="${QELT_FUZZ_SECONDS:-20}"
rss_mb="${QELT_FUZZ_RSS_MB:-2048}"

started=$SECONDS
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
fi
if [ ! -f "$out/build.ninja" ]; then
  cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
ninja -C "$out" ${QELT_JOBS:+-j"$QELT_JOBS"}
build_time=$((SECONDS - started))
echo "fuzz: built in ${build_time}s"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$out/fuzz_targets.txt"
fi

failed=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  bin="$out/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target named $t" >&2
    failed+=("$t")
    continue
  fi
  # New inputs go to the first folder, so the checked-in seeds stay as they are.
  work="$out/corpus/$t"
  artifacts="$out/artifacts/$t"
  log="$out/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$out/logs"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  args=(-max_total_time="$seconds" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" -timeout=10
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -n "${QELT_FUZZ_SEED:-}" ] && args+=(-seed="$QELT_FUZZ_SEED")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  t0=$SECONDS
  status=0
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$bin" "${args[@]}" "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t clean: ${runs:-?} runs, ${cov:-cov: ?} in $((SECONDS - t0))s"
  else
    echo "fuzz: $t FAILED (exit $status) after $((SECONDS - t0))s; log $log" >&2
    tail -n 60 "$log" >&2
    failed+=("$t")
  fi
done

total=$((SECONDS - started))
if [ ${#failed[@]} -eq 0 ]; then
  echo "fuzz: all ${#targets[@]} targets clean (${seconds}s each; build ${build_time}s, total ${total}s)"
else
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets FAILED: ${failed[*]} (total ${total}s)" >&2
  exit 1
fi
