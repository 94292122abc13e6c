#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${PELIO_BUILD_DIR:-build}
# Line tables only (-g1): backtraces keep their lines, and the full debug
# information, gigabytes over all the test programs, no longer fills a
# small disk.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  ${PELIO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
