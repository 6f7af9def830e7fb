#!/usr/bin/env bash
# `cmake --install` puts the module in the folder the interpreter imports
# third-party modules from; staged under DESTDIR, the module imports from there.
set -euo pipefail
build="$1" python="$2" dir="$3"
work="$(mktemp -d -t qelt-install-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
platlib="$("$python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")"
if [ "$dir" = "$platlib" ] && ! "$python" -c "import sys; sys.exit(sys.argv[1] not in sys.path)" "$dir"; then
  echo "FAIL: $dir is not on the import path of $python"
  exit 1
fi
stage="$work/stage"
if ! DESTDIR="$stage" cmake --install "$build" >"$work/install.log" 2>&1; then
  echo "FAIL: cmake --install failed:"; cat "$work/install.log"
  exit 1
fi
installed=("$stage$dir"/qelt.*.so)
if [ ! -f "${installed[0]}" ]; then
  echo "FAIL: nothing installed in $stage$dir:"; cat "$work/install.log"
  exit 1
fi
found="$(cd "$work" && PYTHONPATH="$stage$dir" "$python" -c "import qelt; print(qelt.__file__)")"
if [ "$found" != "${installed[0]}" ]; then
  echo "FAIL: the interpreter imported $found, not ${installed[0]}"
  exit 1
fi
echo "ok: cmake --install puts $(basename "$found") in $dir"
