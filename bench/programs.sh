#!/usr/bin/env bash
# Both programs on one sequence next to the copy limit: `cat` of the same
# input file into an output file. Builds in Release (build-release/ unless
# BUILD is set; BIN names a folder of ready programs instead), writes the
# sequence with `kyt sample` into a scratch folder and prints each wall time
# with its ratios to the copy and to a copy through user memory (dd in
# 16 MiB blocks, the floor of a program that reads its data into memory and
# writes results back; the limits are in multiples of it) and next to
# copy_floor (bench/copy_floor.cpp: read, multiply by a factor in memory,
# write, in one thread, the least such a program does), for the output
# geometry equal to the input with the powers people use, a 2 x 2 binned
# output, an input shifted by half a pixel and the metric reference systems
# (also against the same run in pixels). Then the peak resident memory of each
# program against the bytes of one step's input and output images.
#   bench/programs.sh [images] [width] [height]     (default 20 2048 2048)
set -euo pipefail
cd "$(dirname "$0")/.."
images=${1:-20}
width=${2:-2048}
height=${3:-2048}
build=${BUILD:-build-release}

if [ -n "${BIN:-}" ]; then
  bin=$(cd "$BIN" && pwd)
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF > /dev/null
  cmake --build "$build" -j 2 --target vesk_subcol vesk_circle kyt > /dev/null
  bin=$(cd "$build/src" && pwd)
fi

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
  rm -f "$output"
  echo "$best"
}

out=$scratch/out.kyt
copy=$(best_of_three "$out" sh -c "cat '$input' > '$out'")
# cat copies inside the kernel; a copy through user memory in 16 MiB reads
# and writes is what any program that looks at the data pays at least.
user_copy=$(best_of_three "$out" dd if="$input" of="$out" bs=16M status=none)
# A program that reads every value, multiplies it by a factor in memory and
# writes it back, single-threaded as the programs are: what no such program
# runs faster than.
${CXX:-c++} -O2 -o "$scratch/copy_floor" bench/copy_floor.cpp
floor=$(best_of_three "$out" "$scratch/copy_floor" "$input" "$out")
rows=("cat input > output:$copy:-" "dd bs=16M (through user memory):$user_copy:-"
  "read, x factor, write (copy_floor):$floor:-")
# name, limit in multiples of dd, program and options (input and output follow)
while IFS='|' read -r name limit program options; do
  case $program in
  vesk_subcol) files=("$input" "$input" "$out") ;;
  *) files=("$input" "$out") ;;
  esac
  # shellcheck disable=SC2086
  t=$(best_of_three "$out" "$bin/$program" $options "${files[@]}")
  rows+=("$name:$t:$limit")
done << 'EOF'
vesk_circle -rsys center|1.3|vesk_circle|-rsys center
vesk_circle -rsys center -pow 2|1.3|vesk_circle|-rsys center -pow 2
vesk_circle -rsys center -pow -1|1.3|vesk_circle|-rsys center -pow -1
vesk_circle -rsys center -pow 0.5|1.3|vesk_circle|-rsys center -pow 0.5
vesk_subcol (input twice)|1.3|vesk_subcol|
vesk_circle -obin 2 2|1.6|vesk_circle|-rsys center -obin 2 2
vesk_subcol -obin 2 2|1.6|vesk_subcol|-obin 2 2
vesk_circle -i1off 0.5 0.5|1.6|vesk_circle|-rsys center -i1off 0.5 0.5
vesk_subcol -i1off 0.5 0.5|1.6|vesk_subcol|-i1off 0.5 0.5
vesk_circle -rsys normal|1.3|vesk_circle|-rsys normal
vesk_circle -rsys real|1.3|vesk_circle|-rsys real
vesk_subcol -rsys normal|1.3|vesk_subcol|-rsys normal
EOF

echo "$images images of $width x $height floats ($(du -h "$input" | cut -f1) input)"
printf '%-34s %8s %8s %8s %8s\n' "command" "seconds" "x cat" "x dd" "limit"
for row in "${rows[@]}"; do
  IFS=: read -r name t limit <<< "$row"
  printf '%-34s %8.3f %8.2f %8.2f %8s\n' "$name" "$t" "$(echo "$t $copy" | awk '{print $1 / $2}')" \
    "$(echo "$t $user_copy" | awk '{print $1 / $2}')" "$limit"
done

# The metric systems (world coordinates in metres) against the same run in
# pixels: with the output grid equal to the input's, both take whole pixels.
seconds_of() {
  local row name t
  for row in "${rows[@]}"; do
    IFS=: read -r name t _ <<< "$row"
    if [ "$name" = "$1" ]; then echo "$t"; fi
  done
}
echo
printf '%-34s %8s %8s %8s\n' "metric system against pixels" "seconds" "x pixels" "limit"
for pair in "vesk_circle -rsys normal:vesk_circle -rsys center" \
  "vesk_circle -rsys real:vesk_circle -rsys center" \
  "vesk_subcol -rsys normal:vesk_subcol (input twice)"; do
  IFS=: read -r metric pixels <<< "$pair"
  t=$(seconds_of "$metric")
  printf '%-34s %8.3f %8.2f %8s\n' "$metric / pixels" "$t" "$(echo "$t $(seconds_of "$pixels")" | awk '{print $1 / $2}')" 1.2
done

# Peak resident memory ("Maximum resident set size" of /usr/bin/time -v)
# against the bytes of one step's images: the inputs read and the output.
if [ -x /usr/bin/time ]; then
  image_bytes=$((width * height * 4))
  echo
  printf '%-34s %10s %10s %8s %8s\n' "peak memory" "KiB" "step KiB" "x step" "limit"
  for row in "vesk_circle -rsys center:2:vesk_circle -rsys center $input $out" \
    "vesk_subcol (input twice):3:vesk_subcol $input $input $out"; do
    IFS=: read -r name arrays command <<< "$row"
    rm -f "$out"
    # shellcheck disable=SC2086
    kib=$(/usr/bin/time -v "$bin"/$command 2>&1 > /dev/null |
      awk -F': ' '/Maximum resident set size/ {print $2}')
    step=$((arrays * image_bytes / 1024))
    printf '%-34s %10d %10d %8.2f %8s\n' "$name" "$kib" "$step" "$(echo "$kib $step" | awk '{print $1 / $2}')" 4
  done
  rm -f "$out"
fi
