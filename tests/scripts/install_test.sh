#!/usr/bin/env bash
# `cmake --install` puts the module in the folder the interpreter imports
# third-party modules from; staged under DESTDIR, the module imports from there.
set -euo pipefail
build="$1" python="$2" dir="$3"
stage="$(mktemp -d -t qelt-install-test.XXXXXX)"
trap 'rm -rf "$stage"' EXIT
platlib="$("$python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")"
if [ "$dir" = "$platlib" ] && ! "$python" -c "import sys; sys.exit('$dir' not in sys.path)"; then
  echo "FAIL: $dir is not on the import path of $python"
  exit 1
fi
DESTDIR="$stage" cmake --install "$build" >"$stage.log"
installed=("$stage$dir"/qelt.*.so)
if [ ! -f "${installed[0]}" ]; then
  echo "FAIL: nothing installed in $stage$dir:"; cat "$stage.log"; rm -f "$stage.log"
  exit 1
fi
rm -f "$stage.log"
found="$(cd "$stage" && PYTHONPATH="$stage$dir" "$python" -c "import qelt; print(qelt.__file__)")"
if [ "$found" != "${installed[0]}" ]; then
  echo "FAIL: the interpreter imported $found, not ${installed[0]}"
  exit 1
fi
echo "ok: cmake --install puts $(basename "$found") in $dir"
