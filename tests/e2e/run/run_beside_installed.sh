#!/usr/bin/env bash
# run_beside_installed.sh BUILD_DIR LAUNCHER DEVHUB (under scripts/with-xvfb and
# dbus-run-session): an installed launcher (cmake --install into a temporary
# prefix) runs in the session; scripts/run-launcher then starts the launcher
# of the build folder, which shows a window of its own instead of handing its
# arguments to the installed one, and leaves ~/.cache alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
build_dir=$1
launcher=$2
devhub=$3
work=$(mktemp -d)
installed_pid=
run=
finish() {
  [[ -n $run ]] && { kill -TERM -- "-$run" 2>/dev/null || true; wait "$run" 2>/dev/null || true; }
  [[ -n $installed_pid ]] && { kill -TERM "$installed_pid" 2>/dev/null || true; wait "$installed_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap finish EXIT
logs=(install installed run)
# shellcheck source=run_support.sh
source "$here/run_support.sh"

# One session as on a desktop: the same runtime folder, D-Bus session and
# display for both launchers; a throwaway home.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
export ASAN_OPTIONS=detect_leaks=0
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME SSL_CERT_FILE VELMORA_DEV_HUB_CERT WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "cmake --install"
installed=$work/prefix/bin/velmora-launcher
[[ -x $installed ]] || fail "pas de $installed"
# The installed launcher keeps its files in folders of its own, so that what
# lands in ~/.cache can only come from the run below.
env XDG_CONFIG_HOME="$work/installed/config" XDG_DATA_HOME="$work/installed/data" \
  XDG_CACHE_HOME="$work/installed/cache" "$installed" >"$work/installed.log" 2>&1 &
installed_pid=$!

# The Velmora windows shown, as "window pid" lines.
windows() {
  local w
  for w in $(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null); do
    echo "$w $(xdotool getwindowpid "$w" 2>/dev/null)"
  done
}
installed_shown() { windows | grep -q " $installed_pid\$"; }
wait_for "fenêtre du launcher installé" installed_shown
socket_of_installed=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name '*.sock')
[[ -n $socket_of_installed ]] || fail "le launcher installé n'a pas de prise dans $XDG_RUNTIME_DIR"

build=$work/build
fake_build "$build" "$launcher" "$devhub" >/dev/null

setsid "$repo/scripts/run-launcher" "$build" >"$work/run.log" 2>&1 &
run=$!
# The window of a launcher other than the installed one; its program is the build folder's.
built_pid() { windows | awk -v p="$installed_pid" '$2 != p { print $2; exit }'; }
built_shown() { [[ -n $(built_pid) ]]; }
wait_for "fenêtre du launcher du dossier de build" built_shown
pid=$(built_pid)
[[ $(readlink -f "/proc/$pid/exe") == "$(readlink -f "$launcher")" ]] ||
  fail "la seconde fenêtre n'est pas celle du launcher construit (pid $pid)"
kill -0 "$installed_pid" 2>/dev/null || fail "le launcher installé s'est arrêté"
[[ $(windows | grep -c " $installed_pid\$") == 1 ]] || fail "le launcher installé a reçu le lancement : $(windows)"
[[ -e $socket_of_installed ]] || fail "la prise du launcher installé a disparu"
# Everything of the run stays under its run-home.
[[ ! -e $HOME/.cache ]] || fail "~/.cache écrit : $(find "$HOME/.cache" | head -n 20)"
[[ -d $build/run-home/cache ]] || fail "pas de cache sous run-home"
echo "ok"
