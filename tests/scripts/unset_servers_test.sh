#!/usr/bin/env bash
# A test whose server is not configured skips, naming the variable, except
# under CI (CI=true), where it fails with that name: there every server is
# started, and a run that lost them must not pass. One test of each kind of
# check runs: each GoogleTest macro or fixture that looks for a server, and
# the pytest helper.
#   unset_servers_test.sh CPP_TESTS PYTHON SOURCE_DIR
set -euo pipefail
cpp_tests="$1" python="$2" source_dir="$3"
work="$(mktemp -d -t qelt-unset-servers-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The sanitizer build preloads its runtime for the interpreter that imports
# the module; this script's own tools do without it.
preload="${LD_PRELOAD:-}"
unset LD_PRELOAD

# Each selected test and the variable it needs.
cpp_cases='
RedisClient.RepliesOfEachType QELT_TEST_REDIS_URL
RedisQueue.StatsPurgeAndDelete QELT_TEST_REDIS_URL
RedisCacheTest.StatsFigures QELT_TEST_REDIS_URL
HybridCacheTest.CleanupCountsMemoryExpiries QELT_TEST_REDIS_URL
CacheModuleTest.EachTypeBuildsItsBackend QELT_TEST_REDIS_URL
CacheModuleTest.UrlHoldingANulFallsBack QELT_TEST_REDIS_URL
AmqpConnection.RefusalsCarryTheClientText QELT_TEST_AMQP_URL
AmqpQueueTest.ReceiveAndAckById QELT_TEST_AMQP_URL
QueueManager.RabbitMqQueuesOnTheConfiguredBroker QELT_TEST_AMQP_URL
AmqpTls.ClosedPortGivesRabbitMqError QELT_TEST_AMQPS_URL
'
python_cases='
test_exit.py::test_exit_status_is_kept_while_a_daemon_thread_uses_redis QELT_TEST_REDIS_URL
test_cache.py::test_module_redis_backends QELT_TEST_REDIS_URL
'
unset_servers=(-u QELT_TEST_REDIS_URL -u QELT_TEST_AMQP_URL -u QELT_TEST_AMQPS_URL -u QELT_TEST_AMQP_CA)

failures=0
for ci in false true; do
  want=skipped
  [ "$ci" = true ] && want=failed
  filter="$(awk 'NF { printf "%s%s", sep, $1; sep = ":" }' <<<"$cpp_cases")"
  status=0
  timeout 300 env "${unset_servers[@]}" CI="$ci" "$cpp_tests" --gtest_filter="$filter" \
    --gtest_output="json:$work/cpp-$ci.json" >"$work/cpp-$ci.log" 2>&1 || status=$?
  nodes=()
  while read -r node _; do [ -z "$node" ] || nodes+=("$source_dir/tests/python/$node"); done <<<"$python_cases"
  pstatus=0
  (cd "$work" && timeout 300 env "${unset_servers[@]}" CI="$ci" LD_PRELOAD="$preload" "$python" -m pytest -q \
    -p no:cacheprovider --junitxml="$work/python-$ci.xml" "${nodes[@]}") >"$work/python-$ci.log" 2>&1 || pstatus=$?
  # Every selected test ended as wanted, with a message naming its variable.
  if ! "$python" - "$want" "$work/cpp-$ci.json" "$cpp_cases" "$work/python-$ci.xml" "$python_cases" <<'PY'
import json, sys
import xml.etree.ElementTree as ET

want, cpp_json, cpp_cases, py_xml, py_cases = sys.argv[1:]
found = {}  # test name: (outcome, failure texts)


def record(name, outcome, text):
    # A parametrized test counts once: its cases must agree.
    before = found.get(name)
    if before and before[0] != outcome:
        outcome = "partly " + outcome
    found[name] = (outcome, (before[1] if before else "") + text)


try:
    for suite in json.load(open(cpp_json))["testsuites"]:
        for t in suite["testsuite"]:
            failures = "\n".join(f["failure"] for f in t.get("failures", []))
            outcome = "failed" if failures else "skipped" if t.get("result") == "SKIPPED" else "passed"
            record(f"{suite['name']}.{t['name']}", outcome, failures)
except (OSError, ValueError, KeyError) as e:
    print(f"no GoogleTest report: {e!r}")
try:
    for case in ET.parse(py_xml).iter("testcase"):
        name = case.get("classname").rsplit(".", 1)[-1] + ".py::" + case.get("name").split("[")[0]
        outcome, text = "passed", ""
        for tag, kind in (("failure", "failed"), ("error", "failed"), ("skipped", "skipped")):
            e = case.find(tag)
            if e is not None:
                outcome, text = kind, (e.get("message") or "") + (e.text or "")
        record(name, outcome, text)
except (OSError, ET.ParseError) as e:
    print(f"no pytest report: {e!r}")

bad = 0
for line in (cpp_cases + py_cases).split("\n"):
    if not line.strip():
        continue
    name, variable = line.split()
    outcome, text = found.get(name, ("not run", ""))
    if outcome != want:
        print(f"{name}: {outcome}, wanted {want}")
        bad += 1
    elif want == "failed" and variable not in text:
        print(f"{name}: failed without naming {variable}: {text.strip()[:300]}")
        bad += 1
sys.exit(1 if bad else 0)
PY
  then
    echo "FAIL (CI=$ci): the tests of servers not configured did not all end $want:"
    cat "$work/cpp-$ci.log" "$work/python-$ci.log"
    failures=$((failures + 1))
  elif [ "$ci" = true ] && { [ "$status" = 0 ] || [ "$pstatus" = 0 ]; }; then
    echo "FAIL (CI=$ci): the runs ended with status $status and $pstatus, though their tests failed"
    failures=$((failures + 1))
  elif [ "$ci" = false ] && { [ "$status" != 0 ] || [ "$pstatus" != 0 ]; }; then
    echo "FAIL (CI=$ci): the runs ended with status $status and $pstatus, though their tests skipped:"
    cat "$work/cpp-$ci.log" "$work/python-$ci.log"
    failures=$((failures + 1))
  elif [ "$ci" = false ] && ! { grep -q "QELT_TEST_REDIS_URL is not set" "$work/cpp-$ci.log" &&
    grep -q "QELT_TEST_AMQP_URL is not set" "$work/cpp-$ci.log" &&
    grep -q "QELT_TEST_AMQPS_URL is not set" "$work/cpp-$ci.log"; }; then
    echo "FAIL (CI=$ci): the skips do not name their variables:"
    cat "$work/cpp-$ci.log"
    failures=$((failures + 1))
  else
    echo "ok (CI=$ci): every selected test $want, naming its variable"
  fi
done
exit "$failures"
