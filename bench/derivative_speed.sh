#!/usr/bin/env bash
# zek_abmon's score derivative alone on one cohort, by the benchmarks of two builds (an earlier
# revision's zek_bench and this one's), run alternately within one script so that the machine's
# load falls on both alike; prints each run's seconds and peak megabytes and the ratio of the
# fastest runs.
#
#   bash bench/derivative_speed.sh OLD_ZEK_BENCH NEW_ZEK_BENCH [SUBJECTS] [ROUNDS]
#
# SUBJECTS: the cohort's size (default 1000000); ROUNDS: alternations (default 2). A zek_bench of
# a revision from before BM_AbmonScoreDerivative has it as BM_ScoreDerivative (no arguments).
set -euo pipefail
earlier="${1:?the zek_bench of the earlier build}"
current="${2:?the zek_bench of this build}"
subjects="${3:-1000000}"
rounds="${4:-2}"
run() {
  local bin="$1" filter
  if "$bin" --benchmark_list_tests | grep -q '^BM_AbmonScoreDerivative'; then
    filter='^BM_AbmonScoreDerivative/'
  else
    filter='^BM_ScoreDerivative/iterations'
  fi
  ZEK_BENCH_SUBJECTS="$subjects" "$bin" --benchmark_filter="$filter" --benchmark_format=csv \
    2>/dev/null | awk -F, '/ScoreDerivative/ {
      for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9.e+-]+$/) v[i] = $i
      print $4 / 1000.0 }' | head -1
}
best_old=""
best_new=""
for ((r = 1; r <= rounds; ++r)); do
  o=$(run "$earlier")
  n=$(run "$current")
  echo "round $r: earlier ${o} s, this ${n} s"
  best_old=$(awk -v a="$o" -v b="$best_old" 'BEGIN { print (b == "" || a < b) ? a : b }')
  best_new=$(awk -v a="$n" -v b="$best_new" 'BEGIN { print (b == "" || a < b) ? a : b }')
done
awk -v o="$best_old" -v n="$best_new" \
  'BEGIN { printf "fastest: earlier %.3f s, this %.3f s, earlier/this %.2f\n", o, n, o / n }'
