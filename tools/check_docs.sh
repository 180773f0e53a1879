#!/usr/bin/env bash
# Checks that the README and the program pages say what the project does; runs as tests.
#   check_docs.sh <source dir> commands
#     the README's set-up section gives two commands, and .ci/run runs each as the README writes it
#   check_docs.sh <source dir> examples
#     every line of a fenced block in README.md (zek_abmon) and docs/<program>.md is a line of the
#     program's shipped example: the block's lines stand in that order, one after the other, in one
#     file; a line that names a file (`main.example.dat`) says which file the lines after it are in
#   check_docs.sh <source dir> knobs <zek_gencohort>
#     the README's table of the generator's knobs holds every knob of `zek_gencohort --help`, with
#     the default it shows
#   check_docs.sh <source dir> table <zek_abmon>
#     the README's results table (the code block after "**The results table**") is the table file
#     that zek_abmon writes for its shipped example, byte for byte (the header's leading blank too)
set -euo pipefail
src=$1
mode=$2
status=0

case "$mode" in
commands)
  commands=$(awk '/^## /{inside = ($0 == "## Set-up")} inside && /^    [^ ]/{sub(/^    /, ""); print}' \
    "$src/README.md")
  count=$(grep -c . <<<"$commands" || true)
  if [ "$count" -ne 2 ]; then
    echo "README.md: the Set-up section gives $count commands, not the set-up and the test command"
    status=1
  fi
  while IFS= read -r command; do
    [ -n "$command" ] || continue
    if ! awk -v c="$command" '$0 == c || $0 == c " || exit 1" {found = 1} END {exit !found}' \
      "$src/.ci/run"; then
      echo ".ci/run does not run the README's command as the README writes it:"
      echo "  $command"
      status=1
    fi
  done <<<"$commands"
  ;;

examples)
  cd "$src"
  for page in README.md docs/*.md; do
    program=zek_abmon
    [ "$page" = README.md ] || program=$(basename "$page" .md)
    dir=examples/$program
    if [ ! -d "$dir" ]; then
      echo "$page: no shipped example $dir"
      status=1
      continue
    fi
    # Each segment of a block is checked against its file, or against every file of the example
    # when no line names one.
    awk -v dir="$dir" -v page="$page" '
      function trim(s) { sub(/\r$/, "", s); sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
      function lines_of(file, out,    n, l) {
        n = 0
        while ((getline l < file) > 0) out[++n] = trim(l)
        close(file)
        return n
      }
      function found_in(file,    body, n, i, k) {
        n = lines_of(file, body)
        for (i = 1; i + nseg - 1 <= n; ++i) {
          for (k = 1; k <= nseg && body[i + k - 1] == seg[k]; ++k) {}
          if (k > nseg) return 1
        }
        return 0
      }
      function check(    ok, cmd, f) {
        if (nseg == 0) return
        ok = 0
        if (segfile != "") {
          ok = found_in(dir "/" segfile)
        } else {
          cmd = "ls \"" dir "\""
          while ((cmd | getline f) > 0) if (!ok && found_in(dir "/" f)) ok = 1
          close(cmd)
        }
        if (!ok) {
          printf "%s:%d: these lines are not %s of the shipped example %s:\n", page, segline,
                 (segfile == "" ? "consecutive lines of a file" : "consecutive lines of " segfile), dir
          for (k = 1; k <= nseg; ++k) printf "  %s\n", seg[k]
          bad = 1
        }
        nseg = 0
      }
      /^```/ {
        if (inblock) { check(); inblock = 0 } else { inblock = 1; segfile = ""; nseg = 0 }
        next
      }
      inblock {
        t = trim($0)
        if (t ~ /^[A-Za-z0-9_]+\.example\.dat$/) {
          check(); segfile = t
          if ((getline probe < (dir "/" t)) < 0) {
            printf "%s:%d: %s is not a file of %s\n", page, FNR, t, dir; bad = 1
          }
          close(dir "/" t)
          next
        }
        if (t == "") next
        if (nseg == 0) segline = FNR
        seg[++nseg] = t
      }
      END { exit bad }
    ' "$page" || status=1
  done
  ;;

knobs)
  help=$("$3" --help)
  listed=$(awk '/^  [a-z_0-9]+=/{print $1}' <<<"$help")
  table=$(awk '/^## /{inside = ($0 == "## Synthetic cohorts")}
               inside && /^\| `[a-z_0-9]+` \|/ {
                 split($0, f, "|"); k = f[2]; d = f[3]
                 gsub(/[ `]/, "", k); gsub(/[ `]/, "", d); print k "=" d }' "$src/README.md")
  while IFS= read -r knob; do
    if ! grep -qxF -- "$knob" <<<"$table"; then
      echo "README.md: the generator's table does not list $knob (as zek_gencohort --help does)"
      status=1
    fi
  done <<<"$listed"
  while IFS= read -r row; do
    [ -n "$row" ] || continue
    if ! grep -qxF -- "$row" <<<"$listed"; then
      echo "README.md: the generator's table lists $row, which zek_gencohort --help does not"
      status=1
    fi
  done <<<"$table"
  ;;

table)
  run=$(mktemp -d)
  trap 'rm -rf "$run"' EXIT
  cp -r "$src/examples/zek_abmon/." "$run/"
  if ! "$3" "$run" example >/dev/null 2>"$run/stderr"; then
    echo "zek_abmon did not complete its shipped example:"
    cat "$run/stderr"
    exit 1
  fi
  awk '/^\*\*The results table\*\*/ {found = 1; next}
       found && /^    / {sub(/^    /, ""); print; inblock = 1; next}
       inblock {exit}' "$src/README.md" >"$run/shown.csv"
  if ! diff "$run/shown.csv" "$run/Output.example.csv" >"$run/diff"; then
    echo "README.md: the results table shown is not the one zek_abmon writes for its example"
    echo "(< the README, > the program):"
    cat "$run/diff"
    status=1
  fi
  ;;

*)
  echo "usage: check_docs.sh <source dir> commands|examples|knobs|table [program]" >&2
  exit 2
  ;;
esac
exit $status
