#!/usr/bin/env bash
# Installs every Debian package that building, testing and looking at Varnel needs.
# Does nothing when all of them are present already.
#   scripts/install-deps.sh               build, tests, window screenshots
#   scripts/install-deps.sh --screenshots also the browser that renders the report page
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make
  # core libraries
  libbz2-dev liblzma-dev zlib1g-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libsqlite3-dev libyaml-dev
  # desktop window and credential store
  qt6-base-dev qt6-base-dev-tools libxkbcommon-dev qtkeychain-qt6-dev qt6-translations-l10n
  fonts-wqy-microhei fonts-noto-color-emoji
  # tests and benchmarks; clang 16 and its runtime for the fuzz targets (libFuzzer)
  libgtest-dev libgmock-dev libcpp-httplib-dev clang-16 libclang-rt-16-dev
  # real keyring for the credential-store tests, X server for screenshots
  dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth
)

if [ "${1:-}" = "--screenshots" ]; then
  # Headless Chromium renders varnel-report.html for `make screenshots`.
  PACKAGES+=(chromium)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q "${missing[@]}"
