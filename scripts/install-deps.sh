#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only those
# that are missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libtoml11-dev libfmt-dev libstb-dev libfreetype-dev
  gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu
  libunicorn-dev nlohmann-json3-dev libasmjit-dev
  genisoimage
  xvfb x11-apps x11-utils xdotool xfonts-base libgl1-mesa-dri libglx-mesa0 libgl-dev
  libimgui-dev fonts-lato fonts-dejavu-core zenity
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
