#!/usr/bin/env bash
# The main job: builds Morlan, makes a sample data disc, runs a whole session with the
# answers on standard input, and leaves the six result files in one folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target morlan morlan-mkdisc >/dev/null
out=$PWD/sample
rm -rf "$out"
mkdir -p "$out/run"
# Two by two sheets of mountains whose eastern part is sea.
build/morlan-mkdisc "$out/disc" --sw 533946 --size 2x2 --terrain mountains --seed 7 --sea 0.3 >/dev/null
# The answers: disc folder, ymax, ymin, xmax, xmin, distance 1 (500 m), base name, and
# the final key press.
printf '%s\n' "$out/disc" 35.8333334 35.666875 140 139.75 1 sample "" |
  (cd "$out/run" && LC_ALL=C.UTF-8 ../../build/morlan) > "$out/transcript.txt"
echo "Morlan wrote:"
ls -l "$out/run"
echo "The session's transcript is in $out/transcript.txt; the results are in $out/run"
