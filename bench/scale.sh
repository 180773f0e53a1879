#!/usr/bin/env bash
# Memory and time of every program on cohorts of 100,000 and 1,000,000 subjects, against the
# targets of issue 17. Builds the programs with the project's own flags, generates each cohort in
# each program's format from one seed, runs each program once per cohort under /usr/bin/time -v and
# prints a table (wall time, processor time, peak resident memory, bytes per main-study record) and
# a verdict per target. Speed is judged only as ratios and rates within this one run, with the
# machine's size and load printed beside them: this is a measurement, not a test, and CI does not
# run it.
#
#   bash bench/scale.sh [--quick | --full] [--programs a,b,...] [--threads N] [--repeat N]
#                       [--no-r] [--keep] [--jobs N]
#
#   --quick       the 100,000-subject cohort only (about a minute and a half once built)
#   --full        both cohorts (the default; about five minutes once built)
#   --programs    a comma-separated subset of the five programs (zek_abmon is always run: the
#                 other programs' times are judged against it)
#   --threads N   ZEK_THREADS for every run (default 1; the zek_abmon time target is for 1)
#   --repeat N    run each program (and R's fit) N times on its cohort and keep the fastest run
#                 (default 1): on a shared machine the fastest is the least disturbed
#   --no-r        skip the comparison with R's coxph
#   --keep        keep the working directory (otherwise removed on exit)
#   --jobs N      parallel build jobs (default 4)
#
# Environment: TMPDIR (the working directory is made there; the 1,000,000-subject files need
# about 0.6 GB at a time), ZEK_SCALE_BUILD (build directory, default build-scale in the source
# tree), ZEK_SCALE_BUILD_TYPE (default RelWithDebInfo, the project's default),
# ZEK_SCALE_READER_BENCH (the reader benchmark of build/zek_bench, default BM_ReadMainStudy; its
# rate is shown when it reports bytes processed).
set -euo pipefail
# The whole script is one block, read before it runs: a checkout or an edit in the source tree
# during a run of several minutes cannot change what the rest of the run does.
{

src="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
threads=1
repeats=1
with_r=1
keep=0
jobs=4
all_programs=(zek_abmon zek_cum zek_cum_imsl zek_new zek_timevarying)
programs=("${all_programs[@]}")

usage() {
  sed -n '/^#   bash/,/^#   --jobs/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --full) quick=0 ;;
    --no-r) with_r=0 ;;
    --keep) keep=1 ;;
    --threads) shift; threads="${1:?--threads needs a count}" ;;
    --repeat) shift; repeats="${1:?--repeat needs a count}" ;;
    --jobs) shift; jobs="${1:?--jobs needs a count}" ;;
    --programs)
      shift
      IFS=, read -r -a chosen <<<"${1:?--programs needs a list}"
      programs=(zek_abmon)
      for p in "${chosen[@]}"; do
        case " ${all_programs[*]} " in *" $p "*) ;; *) echo "scale.sh: unknown program $p" >&2; exit 2 ;; esac
        [ "$p" = zek_abmon ] || programs+=("$p")
      done
      ;;
    -h|--help) usage ;;
    *) echo "scale.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done

case "$repeats" in ''|*[!0-9]*|0) echo "scale.sh: --repeat needs a positive count" >&2; exit 2 ;; esac
build="${ZEK_SCALE_BUILD:-$src/build-scale}"
build_type="${ZEK_SCALE_BUILD_TYPE:-RelWithDebInfo}"
reader_bench="${ZEK_SCALE_READER_BENCH:-BM_ReadMainStudy}"

# The issue's cohort; zek_timevarying has one covariate count for both models, so it gets the
# same two covariates a record (and three Cox coefficients) as ncovm=2.
common_knobs="nex=1 nval=3000 groupnum=60"
knobs_of() {
  case "$1" in
    zek_timevarying) echo "$common_knobs ncovm=2 format=$1" ;;
    *) echo "$common_knobs ncovm=1 ncovem=1 format=$1" ;;
  esac
}
sizes=(100000)
[ "$quick" = 1 ] || sizes+=(1000000)
label_of() { case "$1" in 100000) echo 100k ;; 1000000) echo 1M ;; *) echo "$1" ;; esac; }

bytes_target=150        # peak bytes per main-study record, 1,000,000 subjects, every program
abmon_seconds_target=6  # zek_abmon, 1,000,000 subjects, one thread
others_ratio_target=1.3 # each program's wall time over zek_abmon's, same cohort size
r_ratio_target=0.2      # zek_abmon's whole run over R's coxph fit, 100,000 subjects
read_rate_target=400    # MB/s reading the main-study file
fit_tolerance=1e-4      # zek_abmon's uncorrected estimates against R's

say() { printf '%s\n' "$*"; }
section() { printf '\n== %s\n' "$*"; }

# --- What the run needs, installed the way .ci/run installs its packages.
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else return 1; fi; }
apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then as_root apt-get update -qq || return 1; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$@"
}
need=()
for pkg in cmake g++ make libgtest-dev liblapack-dev libblas-dev libbenchmark-dev time; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt_install "${need[@]}" >/dev/null || { echo "scale.sh: cannot install ${need[*]}" >&2; exit 1; }
fi

# --- Working directory outside the source tree, removed on exit.
work="$(mktemp -d "${TMPDIR:-/tmp}/zek-scale.XXXXXX")"
case "$work/" in "$src/"*) echo "scale.sh: TMPDIR lies inside the source tree" >&2; exit 1 ;; esac
# The largest cohort's files and outputs for one program at a time, with room to spare.
need_kb=$((quick == 1 ? 300000 : 1500000))
if [ "$(df -Pk "$work" | awk 'NR == 2 {print $4}')" -lt "$need_kb" ]; then
  echo "scale.sh: less than $((need_kb / 1000000)).$((need_kb / 100000 % 10)) GB free in ${TMPDIR:-/tmp}: set TMPDIR elsewhere" >&2
  rmdir "$work"
  exit 1
fi
# shellcheck disable=SC2317  # called by the trap
cleanup() { if [ "$keep" = 1 ]; then echo "working directory kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

# The processors this run may use, whatever OMP_NUM_THREADS (which nproc would report) says.
ncpu="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)"
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
load1() { cut -d' ' -f1 /proc/loadavg; }

section "machine"
say "date:         $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
say "cpu:          $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //') (nproc=$ncpu)"
say "memory:       $(awk '/MemTotal/ {printf "%.1f GB", $2 / 1048576}' /proc/meminfo)"
say "load average: $(load_average) (1, 5, 15 min) at the start"
say "source:       $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$src" diff --quiet HEAD 2>/dev/null || echo ' (with uncommitted changes)')"
say "threads:      ZEK_THREADS=$threads"
say "runs:         $repeats a program and cohort$([ "$repeats" = 1 ] || echo ', the fastest kept')"
say "work dir:     $work"

# --- Build the programs and the generator with the project's own flags.
section "build ($build_type, $build)"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE="$build_type" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target "${all_programs[@]}" zek_gencohort >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; exit 1; }
say "built ${all_programs[*]} zek_gencohort"

# One thread everywhere unless asked otherwise: the programs, and any threaded BLAS under them.
export ZEK_THREADS="$threads" OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

# --- Runs. Results go to a table of tab-separated fields, one line per run.
results="$work/results.tsv"
: >"$results"
r_lines="$work/r.txt"
: >"$r_lines"
r_note=""

# "h:mm:ss" or "m:ss.ss" to seconds.
to_seconds() { awk -F: '{s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s}' <<<"$1"; }

# Wall seconds, processor seconds and peak resident kB of the run that /usr/bin/time -v timed in
# <file>, tab-separated.
figures_of_run() {
  printf '%s\t%s\t%s\n' \
    "$(to_seconds "$(sed -n 's/.*Elapsed (wall clock) time.*): //p' "$1")")" \
    "$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$1")" \
    "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$1")"
}

# Runs <program> on the cohort of <size> subjects; appends its line to the results.
run_one() {
  local prog="$1" size="$2" label dir gen_out records subjects main_bytes
  label="$(label_of "$size")"
  dir="$work/$prog.$label"
  mkdir -p "$dir"
  # shellcheck disable=SC2046
  gen_out="$("$build/zek_gencohort" "$dir" s "nmain=$size" $(knobs_of "$prog"))"
  subjects="$(sed -n 's/^main: \([0-9]*\) subjects.*/\1/p' <<<"$gen_out")"
  records="$(sed -n 's/^main: [0-9]* subjects, \([0-9]*\) records.*/\1/p' <<<"$gen_out")"
  main_bytes="$(stat -c %s "$dir/main.s.dat")"
  local wall="" cpu="" kb="" load="" status=0 n w c k l
  for ((n = 1; n <= repeats; ++n)); do
    l="$(load1)"
    /usr/bin/time -v -o "$dir/time.txt" "$build/$prog" "$dir" s >"$dir/console.txt" \
      2>"$dir/stderr.txt" || status=$?
    IFS=$'\t' read -r w c k < <(figures_of_run "$dir/time.txt")
    # The fastest run is kept (a failed run is shown as it is); the peak memory should not vary,
    # and the largest is kept.
    if [ "$status" != 0 ] || [ -z "$wall" ] ||
      awk -v a="$w" -v b="$wall" 'BEGIN {exit !(a + 0 < b + 0)}'; then
      wall="$w" cpu="$c" load="$l"
    fi
    if [ -z "$kb" ] || [ "$k" -gt "$kb" ]; then kb="$k"; fi
    [ "$status" = 0 ] || break
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$prog" "$label" "$subjects" "$records" \
    "$main_bytes" "$wall" "$cpu" "$kb" "$load" "$status" >>"$results"
  printf '%-16s %-5s %8s records  %6.2f s  %7.1f MB peak  exit %s\n' "$prog" "$label" "$records" \
    "$wall" "$(awk -v k="$kb" 'BEGIN {printf "%.1f", k * 1024 / 1e6}')" "$status"
  if [ "$status" != 0 ]; then
    say "  $prog failed; its last lines:"
    tail -5 "$dir/stderr.txt" "$dir/console.txt" | sed 's/^/  /'
  fi
  if [ "$prog" = zek_abmon ] && [ "$size" = 100000 ] && [ "$with_r" = 1 ]; then
    compare_with_r "$dir" "$status" "$wall" "$cpu"
  fi
  rm -rf "$dir"
}

# R and its survival package, installed when missing; false when they cannot be had.
have_r() {
  if command -v Rscript >/dev/null && Rscript -e 'library(survival)' >/dev/null 2>&1; then return 0; fi
  say "installing r-base-core and r-cran-survival"
  apt_install r-base-core r-cran-survival >"$work/r-install.log" 2>&1 || return 1
  command -v Rscript >/dev/null && Rscript -e 'library(survival)' >/dev/null 2>&1
}

# R's coxph on the records of zek_abmon's uncorrected fit in <dir>, timed alone, and checked
# against zek_abmon's estimates.
compare_with_r() {
  local dir="$1" status="$2" wall="$3" cpu="$4"
  if [ "$status" != 0 ]; then r_note="skipped: zek_abmon failed on the 100k cohort"; return; fi
  if ! have_r; then r_note="skipped: R and its survival package could not be installed"; return; fi
  local p
  mapfile -t p <"$dir/runparams.s.dat"
  local nex=$((p[5])) isres=$((p[6])) ncovm=$((p[13])) ncove=$((p[14])) ncovem=$((p[15]))
  local ncoef=$((nex + ncovm + ncovem)) naive
  naive="$(sed -n 's/^ *naivebeta= *//p' "$dir/console.txt" | head -1)"
  if ! awk -v nex="$nex" -v isres="$isres" -v ncove="$ncove" -v ncovm="$ncovm" -v ncovem="$ncovem" \
    -f "$src/bench/coxph_rows.awk" "$dir/xsurrogate.s.dat" "$dir/main.s.dat" \
    >"$work/rows.txt" 2>"$work/rows.log"; then
    r_note="skipped: the counting-process rows do not match zek_abmon's records: $(tail -1 "$work/rows.log")"
    return
  fi
  rm -f "$dir/main.s.dat" "$dir/xsurrogate.s.dat" "$dir/xhat.s.dat"
  local r_status=0
  Rscript "$src/bench/coxph.R" "$work/rows.txt" "$ncoef" "$naive" "$fit_tolerance" "$repeats" >"$r_lines" \
    2>"$work/r.log" || r_status=$?
  rm -f "$work/rows.txt"
  printf 'ZEK_WALL=%s\nZEK_CPU=%s\nR_STATUS=%s\n' "$wall" "$cpu" "$r_status" >>"$r_lines"
  grep -q '^R_BETA=' "$r_lines" || r_note="R failed: $(tail -3 "$work/r.log" | tr '\n' ' ')"
}

for size in "${sizes[@]}"; do
  section "cohort of $size subjects ($(knobs_of zek_abmon | sed 's/ format=.*//'); zek_timevarying ncovm=2)"
  for prog in "${programs[@]}"; do run_one "$prog" "$size"; done
done
load_end="$(load_average)"

# --- The reader's rate, from the reader benchmark when it reports the bytes it reads.
read_rate="n/a"
read_note="no reader benchmark $reader_bench reporting bytes processed in bench/"
if grep -l "$reader_bench" "$src"/bench/*/*.cpp 2>/dev/null | xargs -r grep -l SetBytesProcessed >/dev/null 2>&1; then
  if cmake --build "$build" -j"$jobs" --target zek_bench >>"$work/build.log" 2>&1 &&
    "$build/zek_bench" --benchmark_filter="^($reader_bench|BM_MainStudyTokens)/" \
      --benchmark_format=json >"$work/reader.json" 2>"$work/reader.log"; then
    # Each benchmark's last (largest) case: the whole read is judged, the tokenizer alone (the
    # same file read value by value, nothing stored) is shown beside it.
    rates="$(awk -F'"' '/"name":/ {n = $4} /"bytes_per_second"/ {split($0, a, ": *"); gsub(/[ ,]/, "", a[2]); r[n] = a[2]}
      END {for (k in r) printf "%s %.0f\n", k, r[k] / 1e6}' "$work/reader.json" | sort)"
    read_case="$(echo "$rates" | awk -v b="$reader_bench" 'index($1, b "/") == 1 {n = $1} END {print n}')"
    read_rate="$(echo "$rates" | awk -v c="$read_case" '$1 == c {print $2}')"
    token_case="$(echo "$rates" | awk 'index($1, "BM_MainStudyTokens/") == 1 {n = $1} END {print n}')"
    token_rate="$(echo "$rates" | awk -v c="$token_case" '$1 == c {print $2}')"
    if [ -n "$read_rate" ]; then
      read_note="zek_bench $read_case, into the data store"
      [ -n "$token_rate" ] && read_note="$read_note; the tokenizer alone $token_rate MB/s, $token_case"
    else read_rate="n/a"; fi
  else
    read_note="the reader benchmark $reader_bench did not build or run"
  fi
fi

# --- The table.
section "results (load average at the end: $load_end)"
awk -F'\t' '
  BEGIN {
    printf "%-16s %-6s %9s %9s %8s %8s %8s %9s %8s %6s %5s\n", "program", "cohort", "subjects",
           "records", "main MB", "wall s", "cpu s", "peak MB", "B/record", "load1", "exit"
  }
  {
    peak = $8 * 1024
    printf "%-16s %-6s %9d %9d %8.1f %8.2f %8.2f %9.1f %8.0f %6s %5s\n", $1, $2, $3, $4, $5 / 1e6,
           $6, $7, peak / 1e6, peak / $4, $9, $10
  }' "$results"

# --- Verdicts.
# "met" when a <= b; a value that is not a number is no measurement.
verdict() {
  local number='^[0-9]+([.][0-9]*)?([eE][-+]?[0-9]+)?$'
  if ! [[ "$1" =~ $number && "$2" =~ $number ]]; then echo "no verdict ($1, $2)"
  elif awk -v a="$1" -v b="$2" 'BEGIN {exit !(a + 0 <= b + 0)}'; then echo met
  else echo MISSED; fi
}
field() { awk -F'\t' -v p="$1" -v c="$2" -v f="$3" '$1 == p && $2 == c {print $f}' "$results"; }
ok() { [ "$(field "$1" "$2" 10)" = 0 ]; }
# a / b to <digits> decimals; "n/a" when b is no positive time.
quotient() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN {if (b + 0 > 0) printf "%.*f", d, a / b; else print "n/a"}'; }
judged="1M"
[ "$quick" = 1 ] && judged="100k"

section "targets"
if [ "$quick" = 1 ]; then
  say "peak memory <= $bytes_target B/record (1M):  not measured (quick mode); at 100k:"
else
  say "peak memory <= $bytes_target B/record (1M):"
fi
for prog in "${programs[@]}"; do
  ok "$prog" "$judged" || { printf '  %-16s failed\n' "$prog"; continue; }
  b="$(awk -v k="$(field "$prog" "$judged" 8)" -v n="$(field "$prog" "$judged" 4)" 'BEGIN {printf "%.0f", k * 1024 / n}')"
  if [ "$quick" = 1 ]; then
    printf '  %-16s %5s B/record (indicative only)\n' "$prog" "$b"
  else
    printf '  %-16s %5s B/record  %s\n' "$prog" "$b" "$(verdict "$b" "$bytes_target")"
  fi
done

if [ "$quick" = 1 ]; then
  say "zek_abmon <= $abmon_seconds_target s on 1M, one thread:  not measured (quick mode)"
elif ! ok zek_abmon 1M; then
  say "zek_abmon <= $abmon_seconds_target s on 1M, one thread:  zek_abmon failed"
else
  w="$(field zek_abmon 1M 6)"
  v="$(verdict "$w" "$abmon_seconds_target")"
  [ "$threads" = 1 ] || v="not judged (ZEK_THREADS=$threads)"
  say "zek_abmon <= $abmon_seconds_target s on 1M, one thread:  $w s  $v  (nproc=$ncpu, load average $(field zek_abmon 1M 9) when it started, $load_end at the end)"
fi

say "each program <= $others_ratio_target x zek_abmon's wall time, same cohort size:"
for label in $(cut -f2 "$results" | uniq); do
  ok zek_abmon "$label" || { say "  $label: zek_abmon failed"; continue; }
  base="$(field zek_abmon "$label" 6)"
  for prog in "${programs[@]}"; do
    [ "$prog" = zek_abmon ] && continue
    ok "$prog" "$label" || { printf '  %-5s %-16s failed\n' "$label" "$prog"; continue; }
    ratio="$(quotient "$(field "$prog" "$label" 6)" "$base")"
    cpu_ratio="$(quotient "$(field "$prog" "$label" 7)" "$(field zek_abmon "$label" 7)")"
    v="$(verdict "$ratio" "$others_ratio_target")"
    [ "$label" = "$judged" ] || v="($v; judged on $judged)"
    printf '  %-5s %-16s %5s x  %s  (processor time %s x)\n' "$label" "$prog" "$ratio" "$v" "$cpu_ratio"
  done
done

say "zek_abmon's whole run <= $r_ratio_target x R's coxph fit, 100k:"
if [ "$with_r" = 0 ]; then
  say "  skipped (--no-r)"
elif [ -n "$r_note" ]; then
  say "  $r_note"
else
  rv() { sed -n "s/^$1=//p" "$r_lines"; }
  say "  R $(rv R_VERSION), survival $(rv R_SURVIVAL): coxph(Surv(start, stop, event) ~ ..., ties = \"breslow\") on $(rv R_ROWS) rows, $(rv R_EVENTS) events, $(rv R_ITERATIONS) iterations$([ "$(rv R_FITS)" = 1 ] || echo ", fastest of $(rv R_FITS) fits")"
  say "  uncorrected estimates, zek_abmon (naivebeta=): $(rv ZEK_BETA)"
  say "  uncorrected estimates, R coxph:                $(rv R_BETA)"
  if [ "$(rv R_STATUS)" != 0 ]; then
    say "  largest difference $(rv MAX_DIFFERENCE): MORE than the fit's tolerance $fit_tolerance, so the rows are not zek_abmon's fit: no verdict"
  else
    say "  largest difference $(rv MAX_DIFFERENCE) (tolerance $fit_tolerance): the same fit"
    ratio="$(quotient "$(rv ZEK_WALL)" "$(rv R_WALL)" 3)"
    cpu_ratio="$(quotient "$(rv ZEK_CPU)" "$(rv R_CPU)" 3)"
    say "  zek_abmon $(rv ZEK_WALL) s / coxph $(rv R_WALL) s = $ratio  $(verdict "$ratio" "$r_ratio_target")  (processor time $(rv ZEK_CPU) s / $(rv R_CPU) s = $cpu_ratio)"
  fi
fi

if [ "$read_rate" = n/a ]; then
  say "main-study file read at >= $read_rate_target MB/s:  n/a ($read_note)"
else
  say "main-study file read at >= $read_rate_target MB/s:  $read_rate MB/s  $(verdict "$read_rate_target" "$read_rate")  ($read_note)"
fi

say "outputs byte-identical before and after (golden fingerprints, run by CI's ctest):"
for prog in "${all_programs[@]}"; do
  t="$src/tests/programs/$prog/golden_outputs_test.cpp"
  if [ -f "$t" ]; then
    printf '  %-16s %s\n' "$prog" "tests/programs/$prog/golden_outputs_test.cpp: $(grep -c '^TEST' "$t") tests"
  else
    printf '  %-16s %s\n' "$prog" "MISSING: no tests/programs/$prog/golden_outputs_test.cpp"
  fi
done
exit 0
}
