#!/usr/bin/env bash
# Fetches the dependencies (tools/setup-deps.sh) and builds everything in ./build (Release).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup-deps.sh"

export CCACHE_DIR="${CCACHE_DIR:-${MIRELANE_CACHE:-$HOME/.cache/mirelane}/ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs="$(nproc)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" -j "$jobs"
