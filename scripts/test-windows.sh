#!/usr/bin/env bash
# Runs the Windows build (build/windows, `make windows`) under Wine, headless:
#   1. the test programs test_utils, test_core and test_services (ctest,
#      preset windows-mingw, one Wine process per program);
#   2. one end-to-end run: a generated Mods folder inside a folder named with
#      Chinese characters and spaces, turned into a pack by the Linux build's
#      varnel-cli and by varnel-cli.exe; the two packs are compared file by file
#      (scripts/compare-packs.sh says how).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LINUX_CLI=$ROOT/build/default/varnel-cli
MAKE_MODS=$ROOT/build/default/tests/varnel-e2e-mods
WINDOWS_CLI=$ROOT/build/windows/varnel-cli.exe

for f in "$LINUX_CLI" "$MAKE_MODS" "$WINDOWS_CLI"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "test-windows: $f is missing (make windows; cmake --build --preset default --target varnel-cli varnel-e2e-mods)" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "test-windows: wine is missing; run scripts/install-deps.sh --windows" >&2; exit 1; }

# A Wine prefix of the build's own, made once; no window, no Mono or Gecko
# download prompts, UTF-8 between the Linux side and Wine.
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/windows/wine-prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8 WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi

status=0
ctest --preset windows-mingw || status=1

# ---- end to end ----
work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/整合包 测试 (Windows)"
mkdir -p "$root/linux run" "$root/windows run"
"$MAKE_MODS" "$root"
win_root=$(winepath -w "$root")

common=(--no-ai --no-report --description "测试资源包 😀" --game-version 1.21.4)
(cd "$root/linux run" && DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/varnel-no-bus "$LINUX_CLI" --mods "$root/Mods 模组" --output "$root/linux pack 汉化包" \
  --community "$root/社区 汉化.zip" --icon "$root/icon.png" "${common[@]}" >out.txt 2>&1) || {
  echo "test-windows: the Linux varnel-cli failed:" >&2; cat "$root/linux run/out.txt" >&2; exit 1; }
(cd "$root/windows run" && wine "$WINDOWS_CLI" --mods "$win_root\\Mods 模组" --output "$win_root\\windows pack 汉化包" \
  --community "$win_root\\社区 汉化.zip" --icon "$win_root\\icon.png" "${common[@]}" >out.txt 2>&1) || {
  echo "test-windows: varnel-cli.exe failed:" >&2; cat "$root/windows run/out.txt" >&2; exit 1; }

linux_pack="$root/linux pack 汉化包"
windows_pack="$root/windows pack 汉化包"
"$ROOT/scripts/compare-packs.sh" "$linux_pack" "$windows_pack" || status=1
CHECK_NAME=test-windows
# shellcheck source=scripts/check-lib.sh
. "$ROOT/scripts/check-lib.sh"
# Namespaces Windows cannot hold are refused by both, with a warning.
for run in "linux run" "windows run"; do
  check "$run: CON refused" grep -q "WARNING .*命名空间 'con' 不能用作 Windows 上的文件夹名称" "$root/$run/Varnel.log"
done
# The log file is UTF-8 and names the Chinese folder as given.
check "Varnel.log of varnel-cli.exe names the folder in UTF-8" \
  grep -qF "正在扫描Mods文件夹: $win_root\\Mods 模组" "$root/windows run/Varnel.log"

echo "test-windows: end-to-end logs: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit $status
