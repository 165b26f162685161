#!/usr/bin/env bash
# Runs the whole test suite through ctest. The credential-store tests need a real
# Secret Service, so the run happens inside a private session bus with an
# unlocked keyring (nothing of the user's own keyring is touched).
set -euo pipefail
PRESET=${1:-default}
cd "$(dirname "$0")/.."

if [ -z "${VARNEL_IN_TEST_SESSION:-}" ] && command -v dbus-run-session >/dev/null; then
  export VARNEL_IN_TEST_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null; then
  # A throw-away keyring home so that the test keyring starts empty and unlocked.
  KEYRING_HOME=$(mktemp -d)
  export XDG_DATA_HOME="$KEYRING_HOME/data" XDG_RUNTIME_DIR="$KEYRING_HOME/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(printf 'varnel-test\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi

ctest --preset "$PRESET"
