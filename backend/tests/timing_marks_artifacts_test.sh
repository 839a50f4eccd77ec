#!/usr/bin/env bash
# The benchmark's timing marks stay out of the program users run: its binary and its web-process
# extension do not name the marks' environment variable. In a benchmark build (CMake option
# MIRELO_TIMING_MARKS) both must name it, which shows that the search finds it where it is.
# Usage: timing_marks_artifacts_test.sh MARKS-BUILT-IN(1|0) ARTIFACT...
set -euo pipefail
built_in=$1
shift
status=0
for artifact; do
  if [ ! -s "$artifact" ]; then
    echo "FAIL: $artifact has not been built"
    status=1
    continue
  fi
  if grep -q -a -F MIRELO_TIMING_MARKS "$artifact"; then named=1; else named=0; fi
  if [ "$named" != "$built_in" ]; then
    if [ "$built_in" = 1 ]; then
      echo "FAIL: $artifact of a benchmark build does not read MIRELO_TIMING_MARKS"
    else
      echo "FAIL: $artifact names MIRELO_TIMING_MARKS, though this build has no timing marks:"
      strings -a "$artifact" | grep -F MIRELO_TIMING_MARKS | head -n 5
    fi
    status=1
  fi
done
exit $status
