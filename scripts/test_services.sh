# Sourced by scripts/test.sh and scripts/tsan.sh, from the checkout's root:
# start_test_services starts the servers the tests talk to and exports their
# variables. Their stop is armed before the start, so that an interrupt at any
# moment leaves no server running; the claim makes it end only servers this
# start made, so a start refused for servers an earlier start runs in the same
# folder never ends them. A failed start has ended what it started and said
# why: the caller exits there, before any test runs without its servers. From
# the first interrupt on the caller ignores interrupts, and the stop it runs
# on its way out does so from its very start: a second Ctrl+C cannot cut that
# stop short.
start_test_services() {
  export QELT_SERVICES_DIR="${QELT_SERVICES_DIR:-$(mktemp -d -t qelt-services.XXXXXX)}"
  services_claim="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  trap 'trap "" INT TERM HUP USR1; QELT_SERVICES_CLAIM="$services_claim" scripts/services.sh stop' EXIT
  trap 'trap "" INT TERM HUP USR1; exit 130' INT USR1
  trap 'trap "" INT TERM HUP USR1; exit 143' TERM
  trap 'trap "" INT TERM HUP USR1; exit 129' HUP
  local exports
  exports="$(QELT_SERVICES_CLAIM="$services_claim" scripts/services.sh start)" || exit
  eval "$exports"
}
