#!/usr/bin/env bash
# The download for Windows, tried the way a player gets it (`make
# test-windows-gui`): in a fresh Wine prefix under Xvfb, the zip of `make
# windows-dist` is unpacked into a folder named "我的 工具" and its varnel.exe
# is driven through the window driver plugin (tests/gui_driver, built for
# Windows in build/windows-gui):
#   1. the window opens, titled as on Linux, with its five tabs;
#   2. a run through the window (start, the run dialog, wait) on the
#      end-to-end Mods folder writes the same pack as the Linux varnel-cli
#      (scripts/compare-packs.sh; line ends aside);
#   3. an API key typed into the " AI 服务 " tab ends up in the Windows
#      Credential Manager (read back by varnel-credential-probe.exe) and not in
#      config.json;
#   4. varnel-cli.exe --help from the zip runs and prints its Chinese usage;
#   5. screenshots of the main tab (before and after the run), the coverage tab
#      and the AI service tab go to OUT (default build/windows-gui/screenshots):
#      look at them, the Chinese must be drawn, not boxes.
# Wine sees the CJK font of the Linux screenshots (fonts-wqy-microhei), linked
# into the prefix's Fonts folder; there is no Microsoft YaHei, so the window
# takes the system's CJK font, as on a Windows without it.
#
#   scripts/test-windows-gui.sh [OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$(realpath -m "${1:-build/windows-gui/screenshots}")
GUI_BUILD=$ROOT/build/windows-gui
LINUX_CLI=$ROOT/build/default/varnel-cli
MAKE_MODS=$ROOT/build/default/tests/varnel-e2e-mods
PLUGIN=$GUI_BUILD/test_plugins/generic/varnel_gui_driver.dll
PROBE=$GUI_BUILD/varnel-credential-probe.exe
ZIP=$(ls -t "$ROOT"/dist/Varnel-*-windows-x64.zip 2>/dev/null | head -1 || true)
FONT=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc

for f in "$LINUX_CLI" "$MAKE_MODS" "$PLUGIN" "$PROBE" "$ZIP" "$FONT"; do
  [ -n "$f" ] && [ -f "$f" ] || {
    echo "test-windows-gui: ${f:-dist/Varnel-*-windows-x64.zip} is missing (make windows-dist; cmake --build --preset default --target varnel-cli varnel-e2e-mods; fonts-wqy-microhei)" >&2
    exit 1
  }
done
for tool in wine xvfb-run python3; do
  command -v $tool >/dev/null || { echo "test-windows-gui: $tool is missing; run scripts/install-deps.sh --windows" >&2; exit 1; }
done

if [ -z "${VARNEL_IN_XVFB:-}" ]; then
  export VARNEL_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1000x24" "$0" "$OUT"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-wingui.XXXXXX")
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$OUT"
rm -f "$OUT"/*.png

# ---- a fresh Wine prefix that sees the CJK font ----
export WINEPREFIX=$work/wine-prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
start=$(date +%s)
wineboot -i >/dev/null 2>&1 || true
wineserver -w
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
ln -sf "$FONT" "$WINEPREFIX/drive_c/windows/Fonts/wqy-microhei.ttc"
echo "test-windows-gui: Wine prefix made in $(($(date +%s) - start)) s"

# ---- the zip, unpacked as a player would ----
app="$work/我的 工具"
mkdir -p "$app"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$ZIP" "$app"
win_app=$(winepath -w "$app")

CHECK_NAME=test-windows-gui
# shellcheck source=scripts/check-lib.sh
. "$ROOT/scripts/check-lib.sh"

# ---- varnel-cli.exe from the zip ----
(cd "$app" && wine "$win_app\\varnel-cli.exe" --help >"$work/cli-help.txt" 2>&1) || true
check "varnel-cli.exe --help prints its Chinese usage" grep -q -- "--no-ai" "$work/cli-help.txt"
check "varnel-cli.exe --help is UTF-8 Chinese" grep -q "不调用 AI" "$work/cli-help.txt"

# ---- the end-to-end folder and the Linux pack ----
root="$work/整合包 测试 (Windows 窗口)"
mkdir -p "$root/linux run"
"$MAKE_MODS" "$root"
win_root=$(winepath -w "$root")
description="测试资源包 😀"
(cd "$root/linux run" && DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/varnel-no-bus "$LINUX_CLI" \
  --mods "$root/Mods 模组" --output "$root/linux pack 汉化包" --community "$root/社区 汉化.zip" \
  --icon "$root/icon.png" --description "$description" --no-ai --no-report >out.txt 2>&1) || {
  echo "test-windows-gui: the Linux varnel-cli failed:" >&2
  cat "$root/linux run/out.txt" >&2
  exit 1
}

# ---- the window: the same run, as the player sets it up ----
# The settings a player would have chosen in the window, in its config.json
# beside varnel.exe (the folder is writable, so that is where the window keeps
# them). No API key and no endpoint: the run uses no AI, like --no-ai.
KEY=varnel-wine-test-key-$$
python3 - "$app/config.json" "$win_root" "$description" <<'EOF'
import json, sys
path, root, description = sys.argv[1:4]
config = {
    "mods_dir": root + "\\Mods 模组",
    "output_dir": root + "\\windows pack 汉化包",
    "community_pack_paths": [root + "\\社区 汉化.zip"],
    "write_report": False,
    "last_pack_settings": {
        "pack_format_key": "1.20 - 1.20.1 (Format 15)",
        "pack_format": 15,
        "pack_description": description,
        "pack_icon_path": root + "\\icon.png",
    },
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False, indent=2)
EOF

shots=$(winepath -w "$OUT")
cat >"$work/driver.txt" <<EOF
wait-window
expect-title Minecraft Varnel Pro
expect-tabs 一键汉化|AI 服务|AI 参数|资源包设置|覆盖率
sleep 1500
shot $shots\\01-main.png
start
wait-dialog
sleep 500
shot-screen $shots\\02-run-dialog.png
dialog-current
wait-idle
sleep 800
shot $shots\\03-main-after-run.png
tab 4
sleep 800
shot $shots\\04-coverage.png
tab 1
wait-keys
set-keys $KEY
sleep 1500
shot $shots\\05-ai-service.png
close
EOF

# Wine keeps every QT_* variable of the Unix environment away from Windows
# programs (they would steer a Windows Qt to Linux plugins), so the driver's
# plugin path goes in through the prefix's own environment.
wine_env() {
  wine reg add 'HKCU\Environment' /v "$1" /d "$2" /f >/dev/null 2>&1
}
wine_env QT_PLUGIN_PATH "$(winepath -w "$GUI_BUILD/test_plugins")"
wine_env QT_QPA_GENERIC_PLUGINS varneldriver
wineserver -w
start=$(date +%s)
status=0
(cd "$app" && VARNEL_DRIVER_SCRIPT="$(winepath -w "$work/driver.txt")" \
  timeout 600 wine "$win_app\\varnel.exe" >"$work/window.txt" 2>&1) || status=$?
echo "test-windows-gui: the window ran for $(($(date +%s) - start)) s"
check "varnel.exe ran the script and ended normally (status $status)" [ "$status" -eq 0 ]
if [ "$status" -ne 0 ]; then
  tail -30 "$work/window.txt" >&2
fi

"$ROOT/scripts/compare-packs.sh" "$root/linux pack 汉化包" "$root/windows pack 汉化包" && passed=$((passed + 1)) || {
  failed=$((failed + 1))
  echo "test-windows-gui: FAILED: the window's pack equals the Linux pack" >&2
}
check "Varnel.log beside varnel.exe names the Chinese folder in UTF-8" \
  grep -qF "正在扫描Mods文件夹: $win_root\\Mods 模组" "$app/Varnel.log"
check "the window's run refused namespace con" \
  grep -q "WARNING .*命名空间 'con' 不能用作 Windows 上的文件夹名称" "$app/Varnel.log"

# ---- the typed key: in the Credential Manager, not in config.json ----
probe=$(cd "$work" && wine "$(winepath -w "$PROBE")" "$KEY" 2>&1 | tr -d '\r') || true
check "the typed API key is in the Windows Credential Manager (probe: $probe)" [ "$probe" = "found" ]
check "config.json exists" [ -f "$app/config.json" ]
check "config.json does not hold the API key" bash -c '! grep -q "$1" "$2"' _ "$KEY" "$app/config.json"

for shot in 01-main 03-main-after-run 04-coverage 05-ai-service; do
  check "screenshot $shot.png written" [ -s "$OUT/$shot.png" ]
done
echo "test-windows-gui: screenshots in $OUT (look at them: Chinese text drawn, not boxes)"
echo "test-windows-gui: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
