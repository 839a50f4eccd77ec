#!/usr/bin/env bash
# scripts/run builds mirelo_runtime alone, so that target has to bring everything the program runs
# with: every file the full build puts beside the program in bin/ (the program, its speech process,
# the libraries it loads, the web extension) except the test programs, and the page compiled into
# it. It must not drag in a test suite or a benchmark, or a first start waits for them.
# Usage: runtime_target_test.sh NINJA BUILD-DIR PAGE-INDEX
set -euo pipefail
ninja=$1 build=$2 page=$3
fail() { echo "FAIL: $*" >&2; status=1; }
status=0

# Every file in the build graph of a target, named as ninja names it (relative to the build tree).
graph() {
  "$ninja" -C "$build" -t graph "$1" | sed -n 's/.*label="\([^"]*\)".*/\1/p' | sort -u
}
runtime=$(graph mirelo_runtime) || { echo "FAIL: ninja knows no target mirelo_runtime" >&2; exit 1; }
everything=$(graph all)

beside=$(grep '^bin/' <<<"$everything" | grep -v '_tests$' || true)
[ -n "$beside" ] || fail "the full build puts nothing in bin/"
page=${page#"$build"/}
for file in $(printf '%s\n' bin/mirelo bin/mirelo-speech "$beside" "$page" | sort -u); do
  grep -qxF "$file" <<<"$runtime" || fail "mirelo_runtime does not build $file"
done

extra=$(grep -E '_tests$|_bench$|^bench/|^backend/(tests|bench)/|/lib(gtest|gmock|benchmark)[^/]*$' <<<"$runtime" || true)
[ -z "$extra" ] || fail "mirelo_runtime builds what only the tests and benchmarks use:"$'\n'"$extra"
[ $status -eq 0 ] && echo "mirelo_runtime: $(grep -c '^bin/' <<<"$runtime") files in bin/, no tests or benchmarks"
exit $status
