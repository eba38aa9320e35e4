#!/bin/bash
# .ci/junit-all-ran.sh, the check CI runs on the signed tree's ctest JUnit
# report: it fails naming each test that did not run (notrun, disabled)
# and no other, and fails on a report that is missing, empty, cut short or
# names no test; a report whose tests all ran passes, silently.
# Usage: junit_all_ran_test.sh SOURCE_DIR
set -uo pipefail
check=$1/.ci/junit-all-ran.sh
reports=$1/tests/scripts/junit_reports
work=$(mktemp -d "${TMPDIR:-/tmp}/junit_all_ran_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

# expect STATUS REPORT WANTED...: the check of REPORT exits with STATUS and
# prints the WANTED lines (whole) on stderr and nothing else, on neither
# stream.
expect() {
  local status=$1 report=$2
  shift 2
  bash "$check" "$report" >"$work/out" 2>"$work/err"
  local got=$? problem=
  if [ "$got" != "$status" ]; then
    problem="exit status $got, wanted $status"
  elif [ -s "$work/out" ]; then
    problem="stdout is not empty"
  elif [ "$(wc -l <"$work/err")" != $# ]; then
    problem="stderr has other lines than the $# wanted"
  fi
  local line
  for line in "$@"; do
    grep -qxF -- "$line" "$work/err" || problem+=" stderr lacks \"$line\";"
  done
  if [ -n "$problem" ]; then
    echo "FAIL: junit-all-ran.sh $report: $problem"
    echo "--- stderr:"; cat "$work/err"
    failed=1
  fi
}

expect 0 "$reports/all_ran.xml"
expect 1 "$reports/not_run.xml" \
  "junit-all-ran.sh: $reports/not_run.xml: these tests did not run (ctest counts them as passed):" \
  "  OvmfSecureBoot.Refuses/unsigned<1> (notrun)" "  Uefi.SecureBoot (disabled)"
# The report ctest failed to write, or wrote in part.
expect 1 "$work/missing.xml" \
  "junit-all-ran.sh: $work/missing.xml: no such report (did ctest run with --output-junit?)"
: >"$work/empty.xml"
expect 1 "$work/empty.xml" "junit-all-ran.sh: $work/empty.xml: the report is empty"
mkdir "$work/dir.xml"
expect 1 "$work/dir.xml" "junit-all-ran.sh: $work/dir.xml: not a readable regular file"
head -n 15 "$reports/not_run.xml" >"$work/cut.xml"
expect 1 "$work/cut.xml" \
  "junit-all-ran.sh: $work/cut.xml: the report is cut short (no </testsuite>)"
grep -v '<testcase\|</testcase>\|<system-out>\|<skipped' "$reports/all_ran.xml" \
  >"$work/no_tests.xml"
expect 1 "$work/no_tests.xml" "junit-all-ran.sh: $work/no_tests.xml: the report names no test"
# The attributes in another order, a name with an ampersand.
sed 's|<testcase name="Uefi.SecureBoot" classname="Uefi.SecureBoot" time="4.1" status="run">|<testcase status="notrun" time="0" name="Uefi.A\&amp;B" classname="Uefi">|' \
  "$reports/all_ran.xml" >"$work/reordered.xml"
expect 1 "$work/reordered.xml" \
  "junit-all-ran.sh: $work/reordered.xml: these tests did not run (ctest counts them as passed):" \
  "  Uefi.A&B (notrun)"
exit $failed
