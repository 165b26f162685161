#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (Core, Gui, Widgets, the Windows platform plugin,
# the Windows style and the image-format plugins) from Debian's qt6-base source
# package, the same version as the Linux build's Qt, with the MinGW-w64
# toolchain of cmake/mingw-w64.cmake. The host tools (moc, rcc, uic) are
# Debian's own Linux ones (qt6-base-dev-tools), so only the libraries are built.
#
#   scripts/build-windows-qt.sh [CACHE_DIR]            builds it unless already built
#   scripts/build-windows-qt.sh CACHE_DIR --prefix     prints where it is (or will be)
#
# CACHE_DIR defaults to $VARNEL_WINDOWS_CACHE or ~/.cache/varnel/windows-deps:
# outside the checkout, so a new worktree or `make clean` does not rebuild it
# (about an hour on two busy cores). Qt lands in CACHE_DIR/qt-<version>/prefix;
# CACHE_DIR/qt-<version>/stamp records the source version, the compiler and
# the recipe, and a second run whose three match does nothing.
# The build's output goes to CACHE_DIR/qt-<version>/build.log; JOBS (default
# 2) bounds the parallel compilers.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CACHE=$(realpath -m "${1:-${VARNEL_WINDOWS_CACHE:-$HOME/.cache/varnel/windows-deps}}")
JOBS=${JOBS:-2}
HOST=x86_64-w64-mingw32
CXX=$HOST-g++-posix
# Bump when the configure options below change, so the stamp no longer matches.
RECIPE=3

for tool in "$CXX" cmake ninja apt-get dpkg-source; do
  command -v "$tool" >/dev/null || {
    echo "build-windows-qt: '$tool' is missing; run scripts/install-deps.sh --windows" >&2
    exit 1
  }
done

# Debian's host tools and their CMake packages are used as they are, so the
# Windows Qt is built from the same source version.
version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
[ -n "$version" ] || {
  echo "build-windows-qt: Debian's qt6-base-dev-tools is not installed (run scripts/install-deps.sh)" >&2
  exit 1
}
upstream=${version#*:}
upstream=${upstream%-*}
compiler="$($CXX -dumpfullversion) $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null)"
stamp_text="$RECIPE qt6-base $version $HOST $compiler"

QT=$CACHE/qt-${upstream%%+*}
PREFIX=$QT/prefix
BUILD=$QT/build
LOG=$QT/build.log
STAMP=$QT/stamp

if [ "${2:-}" = "--prefix" ]; then
  echo "$PREFIX"
  exit 0
fi
if [ "$(cat "$STAMP" 2>/dev/null)" = "$stamp_text" ] && [ -f "$PREFIX/bin/Qt6Widgets.dll" ]; then
  exit 0
fi

mkdir -p "$CACHE/src" "$QT"
: >"$LOG"
start=$(date +%s)
echo "build-windows-qt: Qt $version for Windows into $QT (about an hour on two cores; log: $LOG)"

src=$CACHE/src/qt6-base-$upstream
if [ ! -f "$src/.varnel-unpacked" ]; then
  rm -rf "$src"
  (cd "$CACHE/src" && apt-get source -q "qt6-base=$version") >>"$LOG" 2>&1 || {
    echo "build-windows-qt: apt-get source qt6-base failed:" >&2
    tail -20 "$LOG" >&2
    exit 1
  }
  touch "$src/.varnel-unpacked"
fi

# What the window needs and nothing more:
# - no OpenGL: Widgets draws with the raster engine; with OpenGL off the
#   Windows plugin's dynamic-GL loader must go too (it does not compile alone);
# - no tablet events: Debian's source leaves out the Wintab header they need;
# - no SQL, network, D-Bus, printing, test library, XML or concurrent modules;
# - no Direct2D platform plugin (the Windows one draws with GDI), no FreeType
#   font engine (Windows' own: DirectWrite and GDI) and no JPEG: a sixth of
#   the build less. Without Direct2D, directwrite3 must go too: Qt compiles
#   its DirectWrite font database only with Direct2D, yet the Windows
#   platform plugin asks for it whenever directwrite3 is on, and its link
#   fails (undefined QWindowsDirectWriteFontDatabase);
# - the third-party libraries Qt carries (zlib, PNG, JPEG, HarfBuzz, PCRE2,
#   double-conversion) built into Qt, so nothing of Linux's
#   /usr/include or the other Windows libraries leaks in.
# The MinGW runtime stays in DLLs (libstdc++-6, libgcc_s_seh-1, winpthread-1)
# that the distribution zip carries beside Qt's.
configure() {
  cmake -S "$src" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DVARNEL_WINDOWS_DEPS="$QT/no-deps" \
    -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=ON \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_testlib=OFF -DFEATURE_xml=OFF \
    -DFEATURE_concurrent=OFF \
    -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_freetype=OFF -DFEATURE_jpeg=OFF \
    -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_system_textmarkdownreader=OFF
}

# The compilers run at the lowest priority: the machine is shared.
if ! (configure && nice -n 19 cmake --build "$BUILD" -j "$JOBS" && cmake --install "$BUILD") >>"$LOG" 2>&1; then
  echo "build-windows-qt: failed; the end of $LOG:" >&2
  tail -40 "$LOG" >&2
  exit 1
fi
echo "$stamp_text" >"$STAMP"
echo "build-windows-qt: done in $(($(date +%s) - start)) s; $(du -sh "$PREFIX" | cut -f1) installed"
