#!/usr/bin/env bash
# run_launcher_ends.sh LAUNCHER DEVHUB: scripts/run-launcher as `make run`
# calls it in a plain terminal (no display, no D-Bus session), ended by each
# signal a terminal or a system sends it: SIGTERM, a hang-up, Ctrl+C's SIGINT.
# Its session bus starts services with the run's display: a notification
# server it starts on demand (a stand-in that, as a real one, needs the
# display) shows a notification sent on that bus as the launcher's
# notification library sends it. From the start to the end the terminal holds
# only the run's own lines, the launcher's log below error level and the
# development hub's; the bus's messages are in bus.log. Each signal gives the
# status `make run` takes for a normal end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
launcher=$1
devhub=$2
work=$(mktemp -d)
run=
finish() {
  if [[ -n $run ]]; then
    kill -KILL -- "-$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
logs=(run)
# shellcheck source=run_support.sh
source "$here/run_support.sh"

plain_terminal

build=$work/build
fake_build "$build" "$launcher" "$devhub" >/dev/null
home=$build/run-home
# The stand-in notification server, where the run's bus looks for services
# (its XDG_DATA_HOME).
record=$work/notifications
services=$home/data/dbus-1/services
mkdir -p "$services"
printf '[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=%s %s\n' "$here/notification_server.py" "$record" \
  >"$services/org.freedesktop.Notifications.service"

# SIGNAL STATUS: one run, ended by SIGNAL to its process group.
for entry in "TERM 143" "HUP 129" "INT 130"; do
  read -r signal want <<<"$entry"
  set -m
  "$repo/scripts/run-launcher" "$build" >"$work/run.log" 2>&1 &
  run=$!
  set +m
  wait_for "SIG$signal : fenêtre du launcher" window_shown "$home"

  if [[ $signal == TERM ]]; then
    # As libnotify sends it, on the run's bus, with the launcher's display.
    (
      # shellcheck disable=SC1090
      source <(tail -n +2 "$home/session")
      gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.Notifications.Notify Velmora 0 '' 'Nouvelle note partagée' 'Lucas' '[]' '{}' 5000 \
        >/dev/null
      echo "$DISPLAY" >"$work/display"
    ) || fail "notification refusée sur le bus de la session"
    [[ $(cat "$record" 2>/dev/null) == "Nouvelle note partagée	Lucas	$(cat "$work/display")" ]] ||
      fail "notification non affichée : $(cat "$record" 2>/dev/null)"
    grep -q "org.freedesktop.Notifications" "$home/bus.log" || fail "bus.log ne dit pas le démarrage du serveur"
  fi

  kill "-$signal" -- "-$run"
  ended() { [[ $(ps -o stat= -p "$run" 2>/dev/null) != [^Z]* ]]; }
  wait_for "SIG$signal : fin de run-launcher" ended
  status=0
  wait "$run" || status=$?
  run=
  [[ $status == "$want" ]] || fail "SIG$signal : code $status (attendu $want)"
  # `make run`'s test of the status.
  [[ $status =~ ^(130|143|129)$ ]] || fail "SIG$signal : make run prendrait $status pour une erreur"
  loud=$(grep -vE "$own_lines_pattern" "$work/run.log" || true)
  [[ -z $loud ]] || fail "SIG$signal : lignes d'autres programmes : $loud"
  [[ ! -e $home/session ]] || fail "SIG$signal : $home/session est resté"
done
echo ok
