#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How the image library's default JPEG decode, the one the tool reads with,
# differs from its JPEG_ACCURATE decode: on photo-like pictures that the
# library saves (docs/jpeg_decode.cpp), or on the JPEG files named. With
# djpeg (Debian libjpeg-turbo-progs) installed, it then says which of
# djpeg's decodes each of the library's two equals, on a photo-like file
# (or the first file named).
#
#   docs/jpeg-decode.sh [FILE.jpg ...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target jpeg_decode >/dev/null
measure=$(realpath "$BUILD_DIR/jpeg_decode")
"$measure" "$@"

command -v djpeg >/dev/null || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -gt 0 ]; then
  cp "$1" "$work/in.jpg"
else
  "$measure" photo 640 480 "$work/in.jpg"
fi
"$measure" dump "$work/in.jpg" 0 "$work/default.pnm"
"$measure" dump "$work/in.jpg" 2 "$work/accurate.pnm"
echo
for decode in default accurate; do
  same=()
  for options in "-dct fast -nosmooth" "-dct fast" "-dct int -nosmooth" \
                 "-dct int" "-dct float"; do
    # shellcheck disable=SC2086
    djpeg -pnm $options "$work/in.jpg" >"$work/djpeg.pnm"
    cmp -s "$work/djpeg.pnm" "$work/$decode.pnm" && same+=("djpeg $options")
  done
  if [ ${#same[@]} -eq 0 ]; then
    echo "the library's $decode decode: no djpeg decode gives the same bytes"
  else
    printf "the library's %s decode: the same bytes as" "$decode"
    printf " '%s'" "${same[@]}"
    echo
  fi
done
