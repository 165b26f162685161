#!/usr/bin/env bash
# Saves a PNG of each settings tab of the window (plus a tooltip and the
# theme's colour roles), of the whole main window at its starting size
# (850 x 850) on the main control tab (with the game instance's field, its
# quest and install options and the "还原实例" button, and their tooltips) and
# on the AI parameters tab, of Qt's message boxes (the restore confirmation
# among them) and file chooser in Chinese, of the " 覆盖率 " tab after a run
# and before one, and of the coverage report page (rendered by headless
# Chromium) into a folder, default build/screenshots.
#
#   scripts/screenshots.sh [output folder] [tab height in px, default 425]
#
# Renders under Xvfb when xvfb-run is available (real X11 window system),
# otherwise with Qt's offscreen platform. Chinese text needs a CJK font; the
# WenQuanYi Micro Hei font (fonts-wqy-microhei) is what scripts/install-deps.sh
# installs.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/screenshots}"
height="${2:-425}"

if ! fc-list 2>/dev/null | grep -qi "wenquanyi\|wqy"; then
  echo "warning: fonts-wqy-microhei is not installed; Chinese text may show as boxes" >&2
fi

if [ ! -f build/default/build.ninja ]; then
  cmake --preset default >/dev/null
fi
cmake --build --preset default --target varnel_screenshots -- -j2 >/dev/null

tool=build/default/varnel_screenshots
if command -v xvfb-run >/dev/null 2>&1 && [ "${VARNEL_SCREENSHOTS_OFFSCREEN:-0}" != 1 ]; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$tool" "$out" "$height"
else
  QT_QPA_PLATFORM=offscreen "$tool" "$out" "$height"
fi
# The report page as a browser shows it.
./scripts/install-deps.sh --screenshots
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$browser" ] && [ -f "$out/coverage_sample.html" ]; then
  dir="$(cd "$out" && pwd)"
  rm -f "$dir/coverage_report_page.png"
  "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --window-size=1100,900 --screenshot="$dir/coverage_report_page.png" \
    "file://$dir/coverage_sample.html" >/dev/null 2>&1 || true
  if [ -f "$dir/coverage_report_page.png" ]; then
    echo "saved $out/coverage_report_page.png"
  else
    echo "FAILED $out/coverage_report_page.png" >&2
  fi
else
  echo "warning: chromium not found; the report page was not rendered" >&2
fi
echo "screenshots in $out"
