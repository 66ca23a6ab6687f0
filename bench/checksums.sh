#!/usr/bin/env bash
# Checksums of what the programs and the kyt writer produce for a fixed set of
# runs on a seeded sample: any change of speed work must leave them as they
# are. Builds in Release (build-release/ unless BUILD is set).
#   bench/checksums.sh [images] [width] [height]     (default 3 512 512)
set -euo pipefail
cd "$(dirname "$0")/.."
images=${1:-3}
width=${2:-512}
height=${3:-512}
build=${BUILD:-build-release}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF > /dev/null
cmake --build "$build" -j 2 --target vesk_subcol vesk_circle kyt > /dev/null
bin=$(cd "$build/src" && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$bin/kyt" sample in.kyt --dim "$width" "$height" --images "$images" --seed 11 --variance > /dev/null
"$bin/kyt" sample gz.kyt --dim "$width" "$height" --images "$images" --seed 12 --compression gzip > /dev/null
"$bin/kyt" sample whole.kyt.gz --dim "$width" "$height" --images "$images" --seed 13 > /dev/null

run() {
  local out=$1
  shift
  "$@" > /dev/null
  echo "$(md5sum < "$out" | cut -d' ' -f1)  $out: ${*##*/}"
}
echo "$(md5sum < in.kyt | cut -d' ' -f1)  in.kyt: kyt sample (variance)"
echo "$(md5sum < gz.kyt | cut -d' ' -f1)  gz.kyt: kyt sample (gzip blocks)"
echo "$(md5sum < whole.kyt.gz | cut -d' ' -f1)  whole.kyt.gz: kyt sample (gzip file)"
run c1.kyt "$bin/vesk_circle" -rsys center in.kyt c1.kyt
run c2.kyt "$bin/vesk_circle" -rsys normal -pow 2 -obin 2 2 in.kyt c2.kyt
run c3.kyt "$bin/vesk_circle" -rsys center -i1off 0.5 0.5 in.kyt c3.kyt
run c4.kyt "$bin/vesk_circle" -rsys center -i1val "_i1val*2+1" in.kyt c4.kyt
run c5.kyt "$bin/vesk_circle" -rsys center -cmpr gzip gz.kyt c5.kyt
run c6.kyt "$bin/vesk_circle" -rsys center whole.kyt.gz c6.kyt
run s1.kyt "$bin/vesk_subcol" in.kyt in.kyt s1.kyt
run s2.kyt "$bin/vesk_subcol" -col1 100 -col2 200 -obin 2 2 in.kyt gz.kyt s2.kyt
run c7.kyt "$bin/vesk_circle" -rsys center -var in.kyt c7.kyt
run c8.kyt "$bin/vesk_circle" -rsys center -i1off 0.5 0.5 -var in.kyt c8.kyt
run c9.kyt "$bin/vesk_circle" -rsys center -i1off 0.5 0 -pow -1 -var in.kyt c9.kyt
run s3.kyt "$bin/vesk_subcol" -var in.kyt in.kyt s3.kyt
run s4.kyt "$bin/vesk_subcol" -i1off 0 0.5 -i1ave -var in.kyt gz.kyt s4.kyt
# With variances (+var), and in the metric systems, where world coordinates
# are pixel sizes of 1e-4 times pixel positions.
run c10.kyt "$bin/vesk_circle" -rsys center +var in.kyt c10.kyt
run c11.kyt "$bin/vesk_circle" -rsys normal +var in.kyt c11.kyt
run c12.kyt "$bin/vesk_circle" -rsys real -pow 0 -slop 3 +var in.kyt c12.kyt
run c13.kyt "$bin/vesk_circle" -rsys normal -i1off 0.5 0.5 +var in.kyt c13.kyt
run c14.kyt "$bin/vesk_circle" -rsys normal -obin 2 2 +var in.kyt c14.kyt
run s5.kyt "$bin/vesk_subcol" +var in.kyt in.kyt s5.kyt
run s6.kyt "$bin/vesk_subcol" -rsys normal +var in.kyt in.kyt s6.kyt
run s7.kyt "$bin/vesk_subcol" -rsys real -i1off 0 0.5 +var in.kyt gz.kyt s7.kyt
# The powers people use, each of which calls powf for every pixel.
run c15.kyt "$bin/vesk_circle" -rsys center -pow 2 +var in.kyt c15.kyt
run c16.kyt "$bin/vesk_circle" -rsys center -pow -1 +var in.kyt c16.kyt
run c17.kyt "$bin/vesk_circle" -rsys center -pow 0.5 +var in.kyt c17.kyt
