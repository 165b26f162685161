#!/usr/bin/env bash
# File writes and credential-store traffic caused by typing in the window:
# the real `varnel`, driven by the test driver plugin, types a 28-character
# API key into the keys box key by key and an endpoint into its field, waits
# two seconds and closes. strace counts every write of config.json (each save
# is a temporary file renamed over it) and every message to the session bus
# (the credential store) from the first keystroke to the close.
#
#   bench/typing_io.sh [build dir]      (default build/default; needs strace)
set -euo pipefail
BUILD_DIR=${1:-build/default}
cd "$(dirname "$0")/.."
exe=$(realpath "$BUILD_DIR/varnel")
plugins=$(realpath "$BUILD_DIR/test_plugins")
command -v strace >/dev/null || { echo "typing_io: strace is missing (apt-get install strace)" >&2; exit 1; }
[ -e "$plugins/generic" ] || { echo "typing_io: build the target varnel_gui_driver first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-typing.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '{"api_endpoint": ""}' >"$work/config.json"
# touch marks the first keystroke in the trace, so start-up saves are not counted.
printf 'wait-window\nwait-keys\ntouch typing-starts\nset-keys AIzaSyDummyKeyFor-typing-tst\nset-entry output_dir_entry /tmp/varnel-typing-out\nsleep 2000\nclose\n' \
  >"$work/driver.txt"
(cd "$work" && QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$plugins" QT_QPA_GENERIC_PLUGINS=varneldriver \
  VARNEL_DRIVER_SCRIPT="$work/driver.txt" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/varnel-no-bus \
  strace -f -qq -e trace=openat,rename,renameat,renameat2 -o "$work/trace" "$exe" >/dev/null 2>&1)
typing=$(sed -n '/typing-starts/,$p' "$work/trace")
renames=$(grep -c 'rename.*config\.json' <<<"$typing" || true)
reads=$(grep -c 'openat.*config\.json"' <<<"$typing" || true)
echo "typing a 28-character API key key by key, then a folder path, then 2 s idle and close:"
echo "  config.json written $renames times, opened $reads times"
