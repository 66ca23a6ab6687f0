#!/usr/bin/env bash
# The main job on a generated sample: builds the programs, writes a sample
# sequence with `kyt sample`, runs both programs on it and says where the
# results are. Everything goes into the folder given as first argument
# (default: sample/ in the project); only the files named below are replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
out=${1:-sample}
mkdir -p "$out"

bin=$build/src
input=$out/rings.kyt
circle=$out/rings_circle.kyt
subcol=$out/rings_subcol.kyt
rm -f "$input" "$circle" "$subcol"

echo "=== kyt sample: 5 images of 512 x 512 with variance ==="
"$bin/kyt" sample "$input" --dim 512 512 --images 5 --variance --seed 7

echo "=== vesk_circle: every pixel times its distance from the beam centre ==="
"$bin/vesk_circle" -rsys center "$input" "$circle" > "$out/vesk_circle.log"
tail -n 3 "$out/vesk_circle.log"

echo "=== vesk_subcol: the averaged columns 200 to 300 subtracted from each image ==="
"$bin/vesk_subcol" -col1 200 -col2 300 "$input" "$input" "$subcol" > "$out/vesk_subcol.log"
tail -n 3 "$out/vesk_subcol.log"

echo
echo "Results in $out/:"
ls -l "$input" "$circle" "$subcol"
echo "Program output: $out/vesk_circle.log, $out/vesk_subcol.log"
