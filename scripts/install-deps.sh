#!/usr/bin/env bash
# Installs every Debian package that building, testing and looking at Varnel needs.
# Does nothing when all of them are present already.
#   scripts/install-deps.sh               build, tests, window screenshots
#   scripts/install-deps.sh --screenshots also the browser that renders the report page
#   scripts/install-deps.sh --windows     the Windows cross build and Wine (and Debian's
#                                         source lists, for the libraries and Qt built from source)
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

WINDOWS=""
UPDATED=""
if [ "${1:-}" = "--screenshots" ]; then
  # Headless Chromium renders varnel-report.html for `make screenshots`.
  PACKAGES+=(chromium)
elif [ "${1:-}" = "--windows" ]; then
  # MinGW-w64 (posix threads), its zlib, Wine to run the results; dpkg-dev
  # unpacks source packages, tcl generates SQLite's single source file;
  # python3 writes the download's zip; Xvfb and the CJK font for the window
  # under Wine (make test-windows-gui).
  PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev tcl cmake ninja-build
            pkg-config make python3 xvfb xauth fonts-wqy-microhei)
  WINDOWS=1
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# scripts/build-windows-deps.sh fetches sources with `apt-get source`, which
# needs deb-src entries: made from the deb entries when there are none.
if [ -n "$WINDOWS" ] && [ -z "$(apt-cache showsrc bzip2 2>/dev/null | head -1)" ]; then
  echo "Adding Debian source lists (deb-src)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in *-src.sources) continue ;; esac
    grep -q '^Types:.*deb-src' "$f" && continue
    sed 's/^Types: deb$/Types: deb-src/' "$f" | $SUDO tee "${f%.sources}-src.sources" >/dev/null
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee /etc/apt/sources.list.d/varnel-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -q
  UPDATED=1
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
# The package lists are read once per run of this script.
if [ -z "${UPDATED:-}" ]; then $SUDO apt-get update -q; fi
$SUDO apt-get install -y -q "${missing[@]}"
