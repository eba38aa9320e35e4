#!/usr/bin/env bash
# Checks that every test in a JUnit report ctest wrote (--output-junit)
# ran: ctest counts a test it skipped (status "notrun") or did not start
# (status "disabled") as passed, so a step whose tests must all run reads
# its report. Each test that did not run is named with its status, and the
# check fails; so it does for a report that is missing, empty, cut short
# or names no test.
# Usage: .ci/junit-all-ran.sh REPORT
set -euo pipefail
me=${0##*/}
if [ $# -ne 1 ]; then
  echo "usage: $me REPORT" >&2
  exit 2
fi
report=$1
if [ ! -e "$report" ]; then
  echo "$me: $report: no such report (did ctest run with --output-junit?)" >&2
  exit 1
elif [ ! -f "$report" ] || [ ! -r "$report" ]; then
  echo "$me: $report: not a readable regular file" >&2
  exit 1
elif [ ! -s "$report" ]; then
  echo "$me: $report: the report is empty" >&2
  exit 1
fi
# Each <testcase ...> start tag, read attribute by attribute: the test's
# name (its XML escapes undone) and status.
not_run=$(awk '
  function attribute(tag, key) {
    if (!match(tag, "[ \t\r\n]" key "=\"[^\"]*\"")) return ""
    return substr(tag, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
  }
  function text(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "'"'"'", s); gsub(/&amp;/, "\\&", s)
    return s
  }
  BEGIN { RS = "<" }
  /^testcase[ \t\r\n]/ {
    cases++
    tag = $0
    sub(/>.*/, "", tag)
    status = attribute(tag, "status")
    if (status == "notrun" || status == "disabled")
      list = list "\n  " text(attribute(tag, "name")) " (" status ")"
  }
  /^\/testsuite>/ { closed = 1 }
  END {
    if (!closed) print "cut"
    else if (!cases) print "none"
    else if (list != "") print "not run" list
  }' "$report")
case ${not_run%%$'\n'*} in
  cut)
    echo "$me: $report: the report is cut short (no </testsuite>)" >&2
    exit 1 ;;
  none)
    echo "$me: $report: the report names no test" >&2
    exit 1 ;;
  "not run")
    echo "$me: $report: these tests did not run (ctest counts them as" \
      "passed):" >&2
    printf '%s\n' "${not_run#*$'\n'}" >&2
    exit 1 ;;
esac
