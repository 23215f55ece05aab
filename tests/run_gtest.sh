#!/usr/bin/env bash
# run_gtest.sh EXECUTABLE [ARGS...]: runs one GoogleTest executable for CTest.
#
# GoogleTest exits 0 when tests called GTEST_SKIP, which CTest would count as passed. A run that
# skipped tests and failed none exits 77 instead, the code qv_add_gtest declares as the skip code;
# with QV_TESTS_MUST_RUN=1 (CI) such a run fails, since there every test must find what it needs.
# Every other outcome passes through: a failure keeps its exit code (77 included becomes 1, so a
# failure can never read as a skip) and a signal is raised again, so CTest names the crash.
set -u
report=$(mktemp "${TMPDIR:-/tmp}/qv-gtest.XXXXXX")
"$@" --gtest_output="json:$report"
status=$?
skipped=$(grep -c '"result": "SKIPPED"' "$report" 2>/dev/null)
rm -f "$report"
if ((status > 128)); then
  trap - "$((status - 128))" 2>/dev/null
  kill -s "$((status - 128))" $$
fi
((status == 77)) && exit 1
((status != 0)) && exit "$status"
if ((skipped > 0)); then
  if [ "${QV_TESTS_MUST_RUN:-0}" = 1 ]; then
    echo "run_gtest.sh: $skipped test(s) skipped where every test must run (QV_TESTS_MUST_RUN=1)" >&2
    exit 1
  fi
  exit 77
fi
exit 0
