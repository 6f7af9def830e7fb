#!/usr/bin/env bash
# Configures (once) and builds the core, the extension module and the tests into build/.
#   scripts/build.sh [-DNAME=VALUE...] [target...]
# -D options are passed to CMake (configuring again, keeping earlier ones); targets are ninja targets (qelt:
# the extension module alone).
set -euo pipefail
cd "$(dirname "$0")/.."
options=() targets=()
for arg in "$@"; do
  case "$arg" in
    -D*) options+=("$arg") ;;
    *) targets+=("$arg") ;;
  esac
done
# build/ is this script's: made with Ninja for /usr/bin/python3. One configured otherwise (say by a bare
# `cmake -S . -B build`, with another generator and the python3 first on PATH) is left as it is.
if [ -f build/CMakeCache.txt ] && ! { grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/CMakeCache.txt &&
  grep -Eqx 'Python_EXECUTABLE:[A-Z]*=/usr/bin/python3' build/CMakeCache.txt; }; then
  echo "build/ was configured by another command, not with Ninja for /usr/bin/python3: remove it (rm -rf build)" \
    "and run scripts/build.sh again, giving it any CMake options (-DNAME=VALUE)" >&2
  exit 1
fi
launcher=()
# ccache, where installed, makes rebuilds across checkouts cheap.
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi
if [ ! -f build/build.ninja ] || [ ${#options[@]} -gt 0 ]; then
  cmake -S . -B build -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    "${options[@]}"
fi
ninja -C build ${QELT_JOBS:+-j"$QELT_JOBS"} "${targets[@]}"
