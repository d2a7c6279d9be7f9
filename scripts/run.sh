#!/usr/bin/env bash
# Installs what is missing, builds, and starts vantrel. Without arguments it
# boots our firmware and demo game to the demo's exit: in a window when a
# display is there (DISPLAY or WAYLAND_DISPLAY set), headless otherwise.
# "--launcher" alone shows the demo's launcher first. Other arguments run
# vantrel with exactly those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir=${VANTREL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" --target vantrel vantrel_bios_image vantrel_demo_disc
launcher=(--no-launcher)
if [ $# -eq 1 ] && [ "$1" = "--launcher" ]; then
  launcher=(--launcher)
elif [ $# -gt 0 ]; then
  exec "$build_dir/vantrel" "$@"
fi
# The run's files (the exit trace "psx_cps_exit_trace.json") land in the build folder.
build_abs=$(cd "$build_dir" && pwd)
cd "$build_abs"
mode=(--headless)
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  mode=()
fi
exec ./vantrel "${mode[@]}" "${launcher[@]}" --bios "$build_abs/bios/vantrel_bios.bin" --game "$build_abs/demo/game.toml"
