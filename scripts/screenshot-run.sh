#!/usr/bin/env bash
# Starts the real window under Xvfb (with the CJK font), runs a whole
# localization of a generated Mods folder against a loopback AI endpoint, and
# saves screenshots of every tab, of the run dialog, of the pane while running,
# after success, after a run that finds no mods and after one that cannot
# write its output.
#
#   scripts/screenshot-run.sh [build dir] [output folder]
#
# Defaults: build/default and <build dir>/screenshots. Needs the targets
# varnel, varnel_gui_driver and varnel-demo-fixture (built here when missing).
# Nothing outside a temporary folder is touched: the program runs there, with
# its own config.json, and its credential store is a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/default}
OUT=$(realpath -m "${2:-$BUILD_DIR/screenshots}")
BUILD_DIR=$(realpath "$BUILD_DIR")

if [ -z "${VARNEL_IN_XVFB:-}" ]; then
  cmake --build "$BUILD_DIR" --target varnel varnel_gui_driver varnel-demo-fixture -- -j2 >/dev/null
  command -v xvfb-run >/dev/null || { echo "xvfb-run is missing: scripts/install-deps.sh installs it"; exit 1; }
  fc-list | grep -qi "WenQuanYi" || echo "warning: fonts-wqy-microhei is not installed; Chinese text will show as boxes"
  fc-list | grep -qi "Emoji" || echo "warning: fonts-noto-color-emoji is not installed; the folder icon will show as a box"
  export VARNEL_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1100x1000x24" dbus-run-session -- "$0" "$BUILD_DIR" "$OUT"
fi

WORK=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$OUT"

# A throw-away unlocked keyring on the private bus, so the API key is stored
# the way it is on a desktop (and no unlock prompt waits for nobody).
export XDG_DATA_HOME="$WORK/keyring/data" XDG_RUNTIME_DIR="$WORK/keyring/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf 'varnel-demo\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL 2>/dev/null || true
fi
rm -f "$OUT"/*.png

# The demonstration folder and its AI endpoint; the endpoint lives as long as fd 3 is open.
coproc FIXTURE { "$BUILD_DIR/varnel-demo-fixture" "$WORK"; }
exec 3>&"${FIXTURE[1]}"
read -r ready <&"${FIXTURE[0]}"
[ "$ready" = "ready" ] || { echo "the demo fixture did not start"; exit 1; }
mkdir -p "$WORK/empty Mods"
echo "a file where the output folder should go" >"$WORK/blocked"
cd "$WORK"

cat >"$WORK/driver.txt" <<EOF
wait-window
sleep 800
shot $OUT/01-tab-main-control.png
tab 1
sleep 300
shot $OUT/02-tab-ai-service.png
tab 2
sleep 300
shot $OUT/03-tab-ai-parameters.png
tab 3
sleep 300
shot $OUT/04-tab-pack-settings.png
tab 0
set-keys demo-key-0001
sleep 300
start
wait-dialog
sleep 300
shot-screen $OUT/05-run-dialog.png
dialog-current
wait-status 阶段 3/4: 已完成翻译批次
shot $OUT/06-pane-running.png
wait-idle
sleep 500
shot $OUT/07-pane-success.png
set-entry mods_dir_entry $WORK/empty Mods
start
wait-dialog
dialog-current
wait-idle
sleep 500
shot $OUT/08-pane-failure-no-mods.png
set-entry mods_dir_entry $WORK/Mods
set-entry output_dir_entry $WORK/blocked/输出
start
wait-dialog
dialog-current
wait-idle
sleep 500
shot $OUT/09-pane-failure-while-writing.png
close
EOF

status=0
QT_PLUGIN_PATH="$BUILD_DIR/test_plugins" QT_QPA_GENERIC_PLUGINS=varneldriver \
  VARNEL_DRIVER_SCRIPT="$WORK/driver.txt" "$BUILD_DIR/varnel" >"$WORK/console.txt" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$WORK/console.txt"
  echo "varnel ended with status $status"
  exit 1
fi
echo "Screenshots in $OUT:"
ls -1 "$OUT"
echo "Generated pack:"
(cd "$WORK/输出" && find . -type f | sort)
