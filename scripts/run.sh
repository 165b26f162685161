#!/usr/bin/env bash
# Starts the desktop window; on a machine without a display, says so and shows
# how to use the headless command line instead.
set -euo pipefail
BUILD_DIR=${1:-build/default}
cd "$(dirname "$0")/.."
has_display() { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }

if [ -x "$BUILD_DIR/varnel" ] && has_display; then
  exec "$BUILD_DIR/varnel"
fi

if ! has_display; then
  echo "没有可用的图形显示 (DISPLAY 和 WAYLAND_DISPLAY 均未设置)，无法打开窗口。"
  echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open."
elif [ ! -x "$BUILD_DIR/varnel" ]; then
  echo "窗口程序 $BUILD_DIR/varnel 尚未构建 (需要 Qt 6 和 QtKeychain，见 scripts/install-deps.sh)。"
  echo "The window $BUILD_DIR/varnel is not built (it needs Qt 6 and QtKeychain; see scripts/install-deps.sh)."
fi

if [ -x "$BUILD_DIR/varnel-cli" ]; then
  echo "请改用命令行版本 / use the headless command line instead: $BUILD_DIR/varnel-cli"
  echo
  exec "$BUILD_DIR/varnel-cli" --help
fi
echo "命令行版本 $BUILD_DIR/varnel-cli 也尚未构建 / varnel-cli is not built either:"
echo "  cmake --preset default && cmake --build --preset default --target varnel-cli"
exit 1
