#!/usr/bin/env bash
# Runs the whole test suite through ctest: scripts/run-tests.sh [preset] [ctest arguments...]
#
# The credential-store tests need a real Secret Service, so the run happens inside
# a private session bus with an unlocked throw-away keyring (nothing of the user's
# own keyring is touched). The keyring is checked before the tests start; when it
# does not work, the run stops here instead of failing later for an unclear reason.
set -euo pipefail
PRESET=${1:-default}
[ $# -gt 0 ] && shift
cd "$(dirname "$0")/.."

need() {
  command -v "$1" >/dev/null || { echo "run-tests: '$1' is missing; run scripts/install-deps.sh" >&2; exit 1; }
}

if [ -z "${VARNEL_IN_TEST_SESSION:-}" ]; then
  need dbus-run-session
  export VARNEL_IN_TEST_SESSION=1
  exec dbus-run-session -- "$0" "$PRESET" "$@"
fi
need gnome-keyring-daemon
need secret-tool
need dbus-send

# A throw-away keyring home, so that the test keyring starts empty.
KEYRING_HOME=$(mktemp -d "${TMPDIR:-/tmp}/varnel-keyring.XXXXXX")
KEYRING_PID=""
cleanup() {
  # The daemon would end with the private bus anyway; stop it first so that its
  # folder can go.
  if [ -n "$KEYRING_PID" ]; then kill "$KEYRING_PID" 2>/dev/null || true; fi
  rm -rf "$KEYRING_HOME"
}
trap cleanup EXIT
export XDG_DATA_HOME="$KEYRING_HOME/data" XDG_RUNTIME_DIR="$KEYRING_HOME/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# --unlock creates the "login" keyring with this password and leaves it unlocked,
# so no job ever waits for a password prompt.
if ! daemon_env=$(printf 'varnel-test\n' | gnome-keyring-daemon --unlock --components=secrets); then
  echo "run-tests: gnome-keyring-daemon did not start" >&2
  exit 1
fi
eval "$daemon_env"
export GNOME_KEYRING_CONTROL

KEYRING_PID=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
  awk '/uint32/ {print $2}') || true

# Store and read back one secret, the way the tests will.
keyring_answers() {
  printf 'probe-secret' | timeout 5 secret-tool store --label='varnel test probe' \
    application varnel-test-probe >/dev/null 2>&1 &&
    [ "$(timeout 5 secret-tool lookup application varnel-test-probe 2>/dev/null)" = probe-secret ]
}
ok=""
for _ in 1 2 3 4 5; do
  if keyring_answers; then ok=1; break; fi
  sleep 0.5
done
if [ -z "$ok" ]; then
  echo "run-tests: the private test keyring does not store or return secrets; the credential-store tests cannot run" >&2
  exit 1
fi
timeout 5 secret-tool clear application varnel-test-probe || true
export VARNEL_TEST_KEYRING=1

ctest --preset "$PRESET" "$@"
