#!/usr/bin/env bash
# run.sh LAUNCHER DEVHUB: the login end to end in a throwaway session.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${VELMORA_E2E_INNER:-} ]]; then
  export VELMORA_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A fresh keyring, unlocked with a throwaway password, serving the Secret Service.
eval "$(printf 'e2e\n' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL
exec python3 "$here/login_e2e.py" "$@" "$work"
