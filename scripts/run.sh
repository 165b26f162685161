#!/usr/bin/env bash
# Starts the desktop window; on a machine without a display, says so and shows the command line.
set -euo pipefail
BUILD_DIR=${1:-build/default}
cd "$(dirname "$0")/.."
if [ -x "$BUILD_DIR/varnel" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$BUILD_DIR/varnel"
fi
if [ -x "$BUILD_DIR/varnel" ]; then
  echo "没有可用的图形显示 (DISPLAY 未设置)，无法打开窗口。"
  echo "No display found, so the window cannot open. Use the headless command line instead:"
  echo
fi
if [ -x "$BUILD_DIR/varnel-cli" ]; then
  exec "$BUILD_DIR/varnel-cli" --help
fi
echo "Neither the window nor varnel-cli is built yet."
exit 1
