# shellcheck shell=bash
# The first steps of scripts/test.sh and scripts/tsan.sh, sourced before
# either has run a program, with `here` naming the script's folder.
#
# An interrupt ends the run from the first line on. The process the caller
# started only waits, in scripts/supervise.pl, which runs the script again in
# the same process group (Ctrl+C reaches its programs as well) and passes a
# SIGINT sent to it alone on as SIGUSR1: bash can lose a SIGINT that comes
# while it runs a program or expands $(...), or loop forever taking it, and
# the run would go on to start the servers and run every test. Nothing before
# the exec runs a program. scripts/test_services.sh arms the stop of the
# servers with their start.
# shellcheck disable=SC2154  # here: set by the sourcing script
if [ "${QELT_SUPERVISED:-}" != "$PPID" ]; then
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
