#!/usr/bin/env bash
# Writes cmake/TestCosts.cmake from the timings ctest keeps after a run
# (Testing/Temporary/CTestCostData.txt in the build directory), best taken on
# the 2-core CI shape: every test that took at least MIN seconds (default 2)
# gets its time as its COST, so that a fresh build, which has no timings yet,
# starts the long tests first instead of finding one of them last.
#   scripts/test-costs.sh build/test/Testing/Temporary/CTestCostData.txt [MIN]
set -euo pipefail
data=${1:?usage: test-costs.sh CTestCostData.txt [min-seconds]}
min=${2:-2}
out="$(dirname "$0")/../cmake/TestCosts.cmake"
{
  echo "# Read by ctest after each package's tests are defined (see qv_package)."
  echo "# ctest starts tests in order of falling COST; without timings of its own"
  echo "# (a fresh build) it would otherwise start them in declaration order, and"
  echo "# a long test started last stretches the whole run. Seconds on 2 cores,"
  echo "# written by scripts/test-costs.sh; names that no longer exist are ignored."
  awk -v min="$min" '$0 == "---" { exit } NF == 3 && $3 >= min { printf "%s %.0f\n", $1, $3 + 0.5 }' "$data" |
    sort -k2,2nr -k1,1 |
    while read -r name cost; do
      echo "set_tests_properties([=[$name]=] PROPERTIES COST $cost)"
    done
} > "$out.tmp"
mv "$out.tmp" "$out"
echo "wrote $(grep -c set_tests_properties "$out") costs to $out"
