#!/usr/bin/env bash
# `cmake --install` puts the module where the interpreter looks for third-party
# modules, or under the prefix given at install or configure time in the folder
# the interpreter's scheme names for that prefix, always under DESTDIR, and
# writes nothing anywhere else.
#   install_test.sh SOURCE_DIR MODULE PYTHON GENERATOR
# A tree of its own is configured from SOURCE_DIR, so the cases do not depend on
# how the build under test was configured; MODULE (that build's module) stands
# in for the one the tree would build.
set -euo pipefail
source_dir="$1" module="$2" python="$3" generator="$4"
work="$(mktemp -d -t qelt-install-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
name="$(basename "$module")"
# The sanitizer build preloads its runtime for the module: the interpreter
# importing it gets it, cmake and the compiler it probes do not.
preload="${LD_PRELOAD:-}"
unset LD_PRELOAD
# Each case says where it stages.
unset DESTDIR
tree="$work/tree"

fail() {
  echo "FAIL: $1"
  [ -f "$work/log" ] && cat "$work/log"
  exit 1
}

# configure ARGS...: (re)configures the tree from another folder, so a relative
# path given here cannot be taken relative to where cmake ran.
configure() {
  mkdir -p "$work/elsewhere"
  (cd "$work/elsewhere" && cmake -S "$source_dir" -B "$tree" "$@") >"$work/log" 2>&1 ||
    fail "configuring with $* failed:"
}

# scheme_platlib PREFIX: the interpreter's own folder for its modules under PREFIX.
scheme_platlib() {
  "$python" -c "import sys, sysconfig
print(sysconfig.get_path('platlib', vars={'base': sys.argv[1], 'platbase': sys.argv[1]}))" "$1"
}

# check CASE ROOT WANT [VAR=VALUE...] -- INSTALL ARGS...: the install writes the
# module to WANT and nothing else under ROOT, its manifest names that file only,
# and WANT on the import path imports it.
check() {
  local case="$1" root="$2" want="$3" env=()
  shift 3
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  local destdir=""
  for assignment in "${env[@]}"; do
    case "$assignment" in DESTDIR=*) destdir="${assignment#DESTDIR=}" ;; esac
  done
  rm -f "$tree/install_manifest.txt"
  env "${env[@]}" cmake --install "$tree" "$@" >"$work/log" 2>&1 || fail "$case: cmake --install failed:"
  local manifest
  manifest="$(cat "$tree/install_manifest.txt")"
  [ "$destdir$manifest" = "$want/$name" ] ||
    fail "$case: installed $manifest (under DESTDIR '$destdir'), wanted $want/$name:"
  local written
  written="$(find "$root" -type f)"
  [ "$written" = "$want/$name" ] || fail "$case: wrote $written under $root, wanted only $want/$name:"
  local found
  found="$(cd "$work" && PYTHONPATH="$want" LD_PRELOAD="$preload" "$python" -c "import qelt; print(qelt.__file__)")" ||
    fail "$case: the installed module does not import:"
  [ "$found" = "$want/$name" ] || fail "$case: the interpreter imported $found, not $want/$name"
  echo "ok: $case: $want/$name"
}

platlib="$("$python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")"
"$python" -c "import sys; sys.exit(sys.argv[1] not in sys.path)" "$platlib" ||
  fail "$platlib is not on the import path of $python"

# The README prints the folders these installs give.
readme="$source_dir/README.md"
for folder in "$platlib" "/tmp/stage$platlib" "PYTHONPATH=\"$(scheme_platlib '$HOME/qelt')\""; do
  grep -qF "$folder" "$readme" || fail "README.md does not name $folder"
done

configure -G "$generator" -DPython_EXECUTABLE="$python" -DQELT_BENCH=OFF
mkdir -p "$tree/python"
cp "$module" "$tree/python/"

# The default lands in the interpreter's folder; staged, nothing reaches the system.
check "default" "$work/stage" "$work/stage$platlib" DESTDIR="$work/stage" --
check "DESTDIR and --prefix" "$work/stage2" "$work/stage2$(scheme_platlib "$work/prefix")" \
  DESTDIR="$work/stage2" -- --prefix "$work/prefix"
check "--prefix" "$work/prefix" "$(scheme_platlib "$work/prefix")" -- --prefix "$work/prefix"

# A prefix given when configuring is kept; a relative folder is taken relative to it.
configure -DCMAKE_INSTALL_PREFIX="$work/configured" -DQELT_PYTHON_INSTALL_DIR=lib/qelt-modules
check "relative QELT_PYTHON_INSTALL_DIR" "$work/configured" "$work/configured/lib/qelt-modules" --
check "relative QELT_PYTHON_INSTALL_DIR and --prefix" "$work/prefix3" "$work/prefix3/lib/qelt-modules" \
  -- --prefix "$work/prefix3"

# An absolute folder is used as given, under DESTDIR.
configure -DQELT_PYTHON_INSTALL_DIR="$work/absolute"
check "absolute QELT_PYTHON_INSTALL_DIR" "$work/stage3" "$work/stage3$work/absolute" \
  DESTDIR="$work/stage3" -- --prefix "$work/prefix4"

# A tree configured before the prefix counted kept the platlib folder itself,
# typed as a path, and CMake's default prefix; it now honours the prefix too.
configure -DQELT_PYTHON_INSTALL_DIR:PATH="$platlib" -DCMAKE_INSTALL_PREFIX=/usr/local
check "earlier tree, default" "$work/stage4" "$work/stage4$platlib" DESTDIR="$work/stage4" --
check "earlier tree, --prefix" "$work/prefix5" "$(scheme_platlib "$work/prefix5")" -- --prefix "$work/prefix5"
