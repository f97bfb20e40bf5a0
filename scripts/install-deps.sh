#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kiv need.
# Quick when everything is present: it only asks dpkg.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config python3
  libgtest-dev
  libssl-dev
  unicode-data
  libcurl4-openssl-dev openssl
  xdg-utils
  libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev python3-pil
  zlib1g-dev lua5.4
  libgtk-3-dev libcairo2-dev libpango1.0-dev libpixman-1-dev fonts-dejavu-core
  xvfb xauth xdotool openbox
  x11-utils
  x11-apps
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
