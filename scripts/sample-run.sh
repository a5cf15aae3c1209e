#!/usr/bin/env bash
# The main job: builds Morlan, makes a sample data disc, runs a whole session with the
# answers on standard input, and leaves the six result files in one folder; then the same run
# through morlan-gis, with its GeoTIFFs, and what GDAL sees in them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target morlan morlan-mkdisc morlan-gis >/dev/null
out=$PWD/sample
rm -rf "$out"
mkdir -p "$out/run"
# Two by two sheets of mountains cut by valleys, whose eastern part is sea.
build/morlan-mkdisc "$out/disc" --sw 533946 --size 2x2 --terrain relief --seed 7 --sea 0.3 >/dev/null
# The answers: disc folder, ymax, ymin, xmax, xmin, distance 1 (500 m), base name, and
# the final key press.
printf '%s\n' "$out/disc" 35.8333334 35.666875 140 139.75 1 sample "" |
  (cd "$out/run" && LC_ALL=C.UTF-8 ../../build/morlan) > "$out/transcript.txt"
echo "Morlan wrote:"
ls -l "$out/run"
echo "The session's transcript is in $out/transcript.txt; the results are in $out/run"

# The same window through morlan-gis: the six files again, each map as a GeoTIFF on the Tokyo
# datum of the disc's mesh codes, and the openness values themselves.
echo
build/morlan-gis run --disc "$out/disc" --north 35.8333334 --south 35.666875 --east 140 \
  --west 139.75 --distance 500 --name sample --values --output "$out/gis"
for f in sample.bmp sample.tfw sample_chijou.bmp sample_chijou.tfw sample_chika.bmp sample_chika.tfw; do
  cmp -s "$out/run/$f" "$out/gis/$f" || { echo "$f differs from the console session's" >&2; exit 1; }
done
echo "morlan-gis wrote (the six files equal the console session's):"
ls -l "$out/gis"
echo
echo "gdalinfo $out/gis/sample.tif (CRS and corners):"
gdalinfo "$out/gis/sample.tif" | sed -n -e '/^Size is/p' -e '/^Coordinate System/,/^    DATUM/p' \
  -e '/ID\["EPSG"/p' -e '/^Corner Coordinates/,/^Center/p'
