#!/usr/bin/env bash
# run_launcher_twice.sh LAUNCHER DEVHUB (under scripts/with-xvfb): scripts/run-launcher
# runs while another run of it is going, as a second `make run` would. The
# second hands over to the running launcher, whose hidden window comes back,
# and leaves the running development hub, its files and the first run's
# keyring as they were.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
launcher=$1
devhub=$2
work=$(mktemp -d)
first=
finish() {
  # The first run is a process group of its own: everything it started ends with it.
  if [[ -n $first ]]; then
    kill -TERM -- "-$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
logs=(first second)
# shellcheck source=run_support.sh
source "$here/run_support.sh"

build=$work/build
home=$build/run-home
port=$(fake_build "$build" "$launcher" "$devhub")

export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CACHE_HOME=$work/cache
# GTK and WebKit keep caches alive until exit; leak reports there are not ours.
export ASAN_OPTIONS=detect_leaks=0
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME SSL_CERT_FILE VELMORA_DEV_HUB_CERT
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

main_window() { xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n 1; }
shown() { [[ -n $(main_window) ]]; }
hidden() { [[ -z $(main_window) ]]; }
devhub_started() { grep -o 'hub de développement (pid [0-9]*)' "$work/first.log" | grep -o '[0-9]*'; }
# The dev hub's files, each with its inode, size, time and content.
devhub_files() {
  for f in "$home"/devhub/*; do
    printf '%s %s\n' "$(stat -c '%n %i %s %y' "$f")" "$(sha256sum <"$f")"
  done
}

setsid "$repo/scripts/run-launcher" "$build" >"$work/first.log" 2>&1 &
first=$!
wait_for "hub de développement de la première exécution" devhub_started
devhub_pid=$(devhub_started)
wait_for "fenêtre de la première exécution" shown
# What the second run must leave alone: the dev hub, its files, the keyring.
touch "$home/keyring/marque-du-premier"
before=$(devhub_files)
[[ $before == *server.pem* && $before == *ca-bundle.pem* ]] || fail "fichiers du hub : $before"

window=$(main_window)
xdotool windowunmap --sync "$window"
wait_for "fenêtre cachée" hidden

status=0
timeout 120 "$repo/scripts/run-launcher" "$build" >"$work/second.log" 2>&1 || status=$?
[[ $status == 0 ]] || fail "seconde exécution : code $status"
wait_for "fenêtre montrée par la seconde exécution" shown
[[ $(main_window) == "$window" ]] || fail "la fenêtre montrée n'est pas celle du premier launcher"

kill -0 "$devhub_pid" 2>/dev/null || fail "le hub de développement s'est arrêté"
[[ $(devhub_files) == "$before" ]] || fail "fichiers du hub changés : $(devhub_files)"
[[ -f $home/keyring/marque-du-premier ]] || fail "le trousseau de la première exécution a été vidé"
curl -s -o /dev/null --max-time 10 --cacert "$home/devhub/ca.pem" "https://127.0.0.1:$port/" ||
  fail "le hub de développement ne répond plus avec son autorité"
kill -0 "$first" 2>/dev/null || fail "la première exécution s'est arrêtée"
echo "ok"
