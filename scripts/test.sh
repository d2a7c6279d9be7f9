#!/usr/bin/env bash
# Installs what is missing, configures a Release build with the default
# options, builds everything (program, tools, tests, benchmarks) and runs
# every test.
#
# One build, and that one Release: -O3 inlines further than the developer
# build and so warns where it does not, and with warnings as errors such a
# build can fail alone; building the tests that way catches it and costs one
# compile of everything instead of two. Without debug information, which
# nearly doubles the compile time of a test file at -O3.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A folder of its own: scripts/run.sh keeps build/ as the developer build.
build_dir=${VANTREL_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" --parallel "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
