#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and then either turns the bundled sample
# chart (./setup.sh run) or runs the whole test suite (./setup.sh test).
#
#   ./setup.sh run [ANGLE]   writes build/sample/filtered.tif (default 30 degrees)
#   ./setup.sh test          builds and runs every test with CTest, except
#                            those labelled "large" (see .ci/large)
#
# BUILD_DIR overrides the build directory (default: build); SPINPIX_CMAKE_ARGS
# adds arguments to the CMake configure step (word-split), e.g.
#   SPINPIX_CMAKE_ARGS="-DCMAKE_CXX_FLAGS=-g" BUILD_DIR=build-debug ./setup.sh test
set -euo pipefail

cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
# valgrind for its header: the tool asks whether it runs under Valgrind,
# whose own system calls the reader's filter would forbid.
PACKAGES=(cmake make g++ pkg-config libfreeimage-dev libtiff-dev libseccomp-dev
          libmpfr-dev libgtest-dev libjpeg-turbo-progs netpbm libtiff-tools
          valgrind)

install_missing() {
  local missing=()
  for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "Missing: ${missing[*]}; run as root or install sudo" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# Builds the given targets (all when none are named).
build() {
  # shellcheck disable=SC2086
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release ${SPINPIX_CMAKE_ARGS:-}
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" "${targets[@]}"
}

case "${1:-}" in
  run)
    install_missing
    build spinpix
    mkdir -p "$BUILD_DIR/sample"
    tool=$(realpath "$BUILD_DIR/spinpix")
    sample=$(realpath samples/chart.png)
    # An earlier run's picture must not pass for this run's.
    rm -f "$BUILD_DIR/sample/filtered.tif"
    (cd "$BUILD_DIR/sample" && "$tool" "$sample" "${2:-30}")
    if [ -f "$BUILD_DIR/sample/filtered.tif" ]; then
      echo "Wrote $BUILD_DIR/sample/filtered.tif"
    else
      echo "Nothing written: the angle ${2:-30} leaves no picture, or the" \
           "tool said why above"
    fi
    ;;
  test)
    install_missing
    build
    # Tests labelled "large" need gigabytes of memory: .ci/large runs them.
    ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" \
      --label-exclude large
    ;;
  *)
    echo "usage: $0 run [ANGLE] | test" >&2
    exit 2
    ;;
esac
