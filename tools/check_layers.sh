#!/usr/bin/env bash
# Lists every #include that climbs: a header of the shared library may name only its own folder or
# a floor below it, and a program only the library and its own folder. The floors, from the ground:
#   data_model -> numerics, calibration -> cox -> variance -> frame -> programs/<name>
# numerics and calibration share a floor and do not include each other. The generator in tools/
# stands on the library and below the programs. Tests, benchmarks and fuzz targets stand beside
# the house and may include any floor. Exits 1 when any include climbs.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

floor_of() {
  case "$1" in
    data_model) echo 0 ;;
    numerics | calibration) echo 1 ;;
    cox) echo 2 ;;
    variance) echo 3 ;;
    frame) echo 4 ;;
    tools) echo 5 ;;
    programs) echo 6 ;;
    *) echo "" ;;
  esac
}

status=0
for dir in data_model numerics calibration cox variance frame tools programs; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/^[^"]*"([^"]+)".*$/\1/' <<<"${rest#*:}")
    from=$(floor_of "$dir")
    to_dir=${target%%/*}
    [ "$to_dir" = "$target" ] && continue  # a header beside the file
    to=$(floor_of "$to_dir")
    if [ -z "$to" ]; then
      echo "$file:$line: includes $target, which is in no floor of the library"
      status=1
    elif [ "$dir" = programs ]; then
      own=$(cut -d/ -f2 <<<"$file")
      if [ "$to_dir" = programs ] && [ "$(cut -d/ -f2 <<<"$target")" != "$own" ]; then
        echo "$file:$line: includes $target, a header of another program"
        status=1
      elif [ "$to_dir" = tools ]; then
        echo "$file:$line: includes $target: a program does not depend on the generator"
        status=1
      fi
    elif [ "$to" -gt "$from" ] || { [ "$to" -eq "$from" ] && [ "$to_dir" != "$dir" ]; }; then
      echo "$file:$line: includes $target, from a floor above or beside $dir/"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.hpp' \
             --include='*.cpp' --include='*.h' "$dir" || true)
done
[ "$status" -eq 0 ] && echo "every include points down"
exit "$status"
