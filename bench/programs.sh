#!/usr/bin/env bash
# Both programs on one sequence next to the copy limit: `cat` of the same
# input file into an output file. Builds in Release (build-release/ unless
# BUILD is set), writes the sequence with `kyt sample` into a scratch folder
# and prints each wall time with its ratio to the copy.
#   bench/programs.sh [images] [width] [height]     (default 20 2048 2048)
set -euo pipefail
cd "$(dirname "$0")/.."
images=${1:-20}
width=${2:-2048}
height=${3:-2048}
build=${BUILD:-build-release}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF > /dev/null
cmake --build "$build" -j 2 --target vesk_subcol vesk_circle kyt > /dev/null
bin=$(cd "$build/src" && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
input=$scratch/in.kyt
"$bin/kyt" sample "$input" --dim "$width" "$height" --images "$images" --seed 3 > /dev/null

# Wall time of a command in seconds, best of three runs; the output file is
# removed before every run.
best_of_three() {
  local output=$1
  shift
  local best=""
  for _ in 1 2 3; do
    rm -f "$output"
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    best=$(echo "$start $end ${best:-inf}" | awk '{t = $2 - $1; if ($3 == "inf" || t < $3) print t; else print $3}')
  done
  echo "$best"
}

copy=$(best_of_three "$scratch/copy.kyt" sh -c "cat '$input' > '$scratch/copy.kyt'")
circle=$(best_of_three "$scratch/circle.kyt" "$bin/vesk_circle" -rsys center "$input" "$scratch/circle.kyt")
subcol=$(best_of_three "$scratch/subcol.kyt" "$bin/vesk_subcol" "$input" "$input" "$scratch/subcol.kyt")

echo "$images images of $width x $height floats ($(du -h "$input" | cut -f1) input)"
printf '%-34s %8s %8s\n' "command" "seconds" "x cat"
for row in "cat input > output:$copy" "vesk_circle -rsys center:$circle" "vesk_subcol (input twice):$subcol"; do
  name=${row%%:*}
  t=${row##*:}
  printf '%-34s %8.3f %8.2f\n' "$name" "$t" "$(echo "$t $copy" | awk '{print $1 / $2}')"
done
