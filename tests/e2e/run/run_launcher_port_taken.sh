#!/usr/bin/env bash
# run_launcher_port_taken.sh LAUNCHER DEVHUB: scripts/run-launcher when one of
# the development hub's ports is held by another program's socket (bound, not
# listening, as an outgoing connection holds its port): the hub's own, or that
# of one of its applications. The run stops before the launcher starts, and
# says in French which port is taken, for what, and which setting to change;
# no Boost error text.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
launcher=$1
devhub=$2
work=$(mktemp -d)
holder=
finish() {
  if [[ -n $holder ]]; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
logs=(run)
# shellcheck source=run_support.sh
source "$here/run_support.sh"
plain_terminal

# CASE OFFSET WHAT: the port OFFSET after the hub's is held; the message names it and WHAT.
cases=(
  "hub|0|celui du hub"
  "Notes|1|celui de l'appli de démonstration « Notes »"
  "Tableau|2|celui de l'appli de démonstration « Tableau »"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r case offset what <<<"$entry"
  build=$work/$case
  port=$(fake_build "$build" "$launcher" "$devhub")
  held=$((port + offset))
  # Holds the port until it is ended.
  python3 -c '
import signal, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
print("held", flush=True)
signal.pause()
' "$held" >"$work/holder.out" &
  holder=$!
  held_now() { grep -q held "$work/holder.out"; }
  wait_for "$case : port $held tenu" held_now

  status=0
  "$repo/scripts/run-launcher" "$build" >"$work/run.log" 2>&1 || status=$?
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=
  [[ $status == 1 ]] || fail "$case : code $status (attendu 1)"
  out=$(cat "$work/run.log")
  settings=$build/run-home/config/cloud.velmora.launcher/reglages.json
  for needed in "le port $held, $what" "est déjà pris" "\"hub_url\" dans $settings"; do
    [[ $out == *"$needed"* ]] || fail "$case : « $needed » manque dans : $out"
  done
  [[ $out != *boost* && $out != *system:* ]] || fail "$case : texte d'erreur de Boost : $out"
  [[ ! -e $build/run-home/session ]] || fail "$case : le launcher a démarré"
done
echo ok
