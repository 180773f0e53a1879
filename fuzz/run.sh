#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded time, seeded
# from the shipped example (and the small input sets in fuzz/seeds/). Any finding (a crash, a
# sanitizer report, a leak, an uncaught exception, a timeout) fails the script; the input that
# caused it is left in build-fuzz/findings/. ZEK_FUZZ_SECONDS sets each target's time (default 120).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${ZEK_FUZZ_SECONDS:-120}"
build=build-fuzz

cmake -S . -B "$build" -DZEK_FUZZ=ON -DZEK_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zek_fuzz_reader zek_fuzz_run

# Seeds. The whole run: the example's files packed in the order the target unpacks them, each
# ended by a line "@@@@". The reader: each file of the example behind the line of reads that its
# format takes.
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/run" "$seeds/reader" "$build/corpus/run" "$build/corpus/reader" "$build/findings"
for stem in runparams exunit expnames covnames xinitial xupbound xlowbound main validation; do
  cat "examples/zek_abmon/$stem.example.dat"
  printf '\n@@@@\n'
done >"$seeds/run/example"
cp fuzz/seeds/run/* "$seeds/run/"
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

# The reader is quick on short inputs; a whole run takes what its files hold.
declare -A max_len=([reader]=16384 [run]=0)
passed=0
failed=0
for target in reader run; do
  log="$build/fuzz-$target.log"
  if "$build/fuzz/zek_fuzz_$target" "$build/corpus/$target" "$seeds/$target" -dict=fuzz/zek.dict \
    -max_len="${max_len[$target]}" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz $target: ${execs:-?} executions in ${seconds} s, no finding"
    passed=$((passed + 1))
  else
    tail -n 80 "$log"
    echo "fuzz $target: FINDING (input in $build/findings/, log in $log)"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
