#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  dpkg-dev autoconf automake libtool autopoint patch patchelf xz-utils libssl-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libev-dev libcurl4-openssl-dev libjson-c-dev
  libzbar-dev zbar-tools libjpeg62-turbo-dev libmhash-dev libb64-dev
  libgtest-dev libgmock-dev
  ffmpeg nginx-light libnginx-mod-rtmp libnginx-mod-stream qrencode imagemagick
  iproute2 iputils-ping openssl faketime python3 procps psmisc strace
  clang-14 libclang-rt-14-dev llvm-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
