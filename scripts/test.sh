#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test, then
# compiles the program and tools once more as a Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir=${VANTREL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600

# -O3 inlines further and so warns where the build above does not; with
# warnings as errors a Release build can fail alone. Compile everything but the
# tests and benchmarks that way, so such a failure stops here too.
release_dir=${VANTREL_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF
cmake --build "$release_dir" --parallel "$(nproc)"
