#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them for a bounded time: the
# free-format reader, and a whole run of each of the five programs, seeded from the program's
# shipped example, small cohorts of zek_gencohort and the input sets in fuzz/seeds/<program>/.
# Any finding (a crash, a sanitizer report, a leak, an uncaught exception, a timeout, a broken
# promise of the run) fails the script; the input that caused it is left in build-fuzz/findings/.
#
# ZEK_FUZZ_SECONDS is the time of the whole fuzzing (default 240 s): the six targets run side by
# side, as many at once as there are processors, and share it evenly among their rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
budget="${ZEK_FUZZ_SECONDS:-240}"
build=build-fuzz
programs=(zek_abmon zek_cum zek_cum_imsl zek_new zek_timevarying)
targets=(reader "${programs[@]}")

cmake -S . -B "$build" -DZEK_FUZZ=ON -DZEK_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zek_gencohort \
  $(for t in "${targets[@]}"; do printf 'zek_fuzz_%s ' "$t"; done)

# A run's input files packed as its target unpacks them: in the order a program reads them (a
# program that has no such file skips it), each ended by a line "@@@@".
pack() {  # pack <directory> <run-id>
  local stem
  for stem in runparams covpara exunit expnames covnames xinitial xupbound xlowbound main \
    validation; do
    [ -f "$1/$stem.$2.dat" ] || continue
    cat "$1/$stem.$2.dat"
    printf '\n@@@@\n'
  done
}

seeds="$build/seeds"
rm -rf "$seeds" "$build/findings"
mkdir -p "$build/findings"
for t in "${targets[@]}"; do mkdir -p "$seeds/$t" "$build/corpus/$t"; done

# Each program: its example, small generated cohorts of a few designs, and the shipped seeds.
for p in "${programs[@]}"; do
  pack "examples/$p" example >"$seeds/$p/example"
  n=0
  for knobs in "" "isres=1" "groupnum=12 nval=30" "istype=5 p_valmissing=0.2" "tau=0" \
    "tau=0.5 icc=0.9"; do
    n=$((n + 1))
    gen="$seeds/gen-$p-$n"
    # shellcheck disable=SC2086 # the knobs are words
    "$build/zek_gencohort" "$gen" g format="$p" seed="$n" nmain=30 nval=15 rmin=3 rmax=6 vrmin=2 \
      vrmax=4 groupnum=4 base_hazard=0.05 $knobs >/dev/null 2>&1 || continue
    pack "$gen" g >"$seeds/$p/gen-$n"
    rm -rf "$gen"
  done
  if [ -d "fuzz/seeds/$p" ]; then cp "fuzz/seeds/$p"/* "$seeds/$p/"; fi
done

# The reader: each file of zek_abmon's example behind the line of reads that its format takes.
reads() { { printf '%s\n' "$2"; cat "examples/zek_abmon/$1.example.dat"; } >"$seeds/reader/$1"; }
reads runparams bi
reads exunit br
reads expnames bn
reads covnames bn
reads xinitial br
reads xupbound br
reads xlowbound br
reads main birrrrii
reads validation birrrr

jobs=$(nproc)
[ "$jobs" -gt ${#targets[@]} ] && jobs=${#targets[@]}
rounds=$(((${#targets[@]} + jobs - 1) / jobs))
seconds=$((budget / rounds))
[ "$seconds" -lt 1 ] && seconds=1
echo "fuzz: ${#targets[@]} targets, $jobs at once, ${seconds} s each"

# The reader is quick on short inputs; a whole run takes what its files hold.
fuzz_one() {
  local t=$1 max_len=0
  [ "$t" = reader ] && max_len=16384
  local log="$build/fuzz-$t.log"
  if "$build/fuzz/zek_fuzz_$t" "$build/corpus/$t" "$seeds/$t" -dict=fuzz/zek.dict \
    -max_len="$max_len" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" >"$log" 2>&1; then
    local execs
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz $t: ${execs:-?} executions in ${seconds} s, no finding"
  else
    tail -n 80 "$log"
    echo "fuzz $t: FINDING (input in $build/findings/, log in $log)"
    return 1
  fi
}

failed=0
running=()
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running+=($!)
  if [ ${#running[@]} -ge "$jobs" ]; then
    for pid in "${running[@]}"; do wait "$pid" || failed=$((failed + 1)); done
    running=()
  fi
done
for pid in "${running[@]}"; do wait "$pid" || failed=$((failed + 1)); done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
