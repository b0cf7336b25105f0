#!/usr/bin/env bash
# run.sh SCRIPT LAUNCHER DEVHUB: one end-to-end script in a throwaway session
# (Xvfb, D-Bus, an unlocked keyring, and home and XDG folders of its own).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
if [[ -z ${VELMORA_E2E_INNER:-} ]]; then
  export VELMORA_E2E_INNER=1
  # The launcher keeps 1 GiB (downloads) and 5 GB (backup) of its volume free:
  # the throwaway home goes to the roomier of the temp folder and /dev/shm, so
  # that a nearly full build disk does not decide the outcome.
  tmp=${TMPDIR:-/tmp}
  if [[ -d /dev/shm && -w /dev/shm ]] &&
    (($(df --output=avail -k /dev/shm | tail -1) > $(df --output=avail -k "$tmp" | tail -1))); then
    export TMPDIR=/dev/shm
  fi
  # VELMORA_E2E_FBDIR: Xvfb keeps its screen there as an XWD file (for pictures,
  # drawn without the pointer);
  # VELMORA_E2E_SCREEN: the screen's size (default 1280x800).
  screen=(-screen 0 "${VELMORA_E2E_SCREEN:-1280x800}x24")
  [[ -n ${VELMORA_E2E_FBDIR:-} ]] && screen+=(-fbdir "$VELMORA_E2E_FBDIR" -nocursor)
  exec "$repo/scripts/with-xvfb" "${screen[@]}" -- dbus-run-session -- "$0" "$@"
fi
script=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cd "$here"
# VELMORA_E2E_PYTHON: the interpreter (default python3 on the PATH).
"$repo/scripts/with-throwaway-keyring" "$work/keyring" "${VELMORA_E2E_PYTHON:-python3}" "$here/$script" "$@" "$work"
