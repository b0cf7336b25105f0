#!/usr/bin/env bash
# run_launcher_interrupt.sh LAUNCHER DEVHUB: scripts/run-launcher as `make run`
# calls it in a headless session (no display, no D-Bus session: it starts Xvfb
# and a D-Bus session with a throwaway keyring), ended once its launcher shows
# its window by SIGINT to its process group, as Ctrl+C in a terminal sends it.
# With the development hub it starts itself; with that hub gone before the
# interrupt (its end must not stop the run's own); and with one already
# running, which it did not start and leaves running. Each time it must end
# quietly: status 0 or 130, no line after the interrupt but the launcher's own
# log below error level and the hub's goodbye, no session note left, and no
# process of the run left (each carries a mark in its environment, whichever
# session it went to).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
launcher=$1
devhub=$2
work=$(mktemp -d)
mark=run-launcher-interrupt-$$-$RANDOM
run=
hub=
# The processes whose environment holds the mark.
marked() {
  local file
  for file in /proc/[0-9]*/environ; do
    grep -qzx "RUN_LAUNCHER_TEST_MARK=$mark" "$file" 2>/dev/null && basename "$(dirname "$file")"
  done
  true
}
finish() {
  # After a failure: nothing of the runs outlives the test.
  local pid
  for pid in $(marked); do kill -KILL "$pid" 2>/dev/null || true; done
  if [[ -n $run ]]; then wait "$run" 2>/dev/null || true; fi
  if [[ -n $hub ]]; then
    kill "$hub" 2>/dev/null || true
    wait "$hub" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
logs=(run hub)
# shellcheck source=run_support.sh
source "$here/run_support.sh"

plain_terminal

# What the terminal may show after Ctrl+C: the launcher's log lines at info or
# warning level and the dev hub's goodbye; no wrapper's complaint, no error,
# nothing of the bus or the services it starts (bus.log in run-home has them).
quiet_lines=(
  '\[[0-9-]{10}\]\[[0-9:]{8}\]\[[^]]*\]\[(info|warning)\] .*'
  'arrêt du hub de développement'
)
quiet=$(IFS='|'; echo "^(${quiet_lines[*]})\$")

# interrupt CASE BUILD [BEFORE]: one run in BUILD, interrupted once its window
# shows and the command BEFORE has run, and what it leaves.
interrupt() {
  local case=$1 build=$2 before_interrupt=${3:-true}
  local home=$build/run-home
  # Job control: the run gets a process group of its own, as a terminal's
  # foreground job does, and SIGINT keeps its default action there (a
  # background job of a script without job control ignores it).
  set -m
  RUN_LAUNCHER_TEST_MARK=$mark "$repo/scripts/run-launcher" "$build" >"$work/run.log" 2>&1 &
  run=$!
  set +m

  wait_for "$case : fenêtre du launcher" window_shown "$home"
  "$before_interrupt"
  local before
  before=$(wc -l <"$work/run.log")

  kill -INT -- "-$run"
  ended() { [[ $(ps -o stat= -p "$run" 2>/dev/null) != [^Z]* ]]; }
  wait_for "$case : fin de run-launcher après SIGINT" ended
  local status=0
  wait "$run" || status=$?
  run=
  [[ $status == 0 || $status == 130 ]] || fail "$case : code $status après SIGINT (attendu 0 ou 130)"

  local loud
  loud=$(tail -n +"$((before + 1))" "$work/run.log" | grep -vE "$quiet" || true)
  [[ -z $loud ]] || fail "$case : lignes après SIGINT : $loud"
  [[ ! -e $home/session ]] || fail "$case : $home/session est resté"
  # Wrappers end what they started as they exit; the bound only stops a hang.
  gone() { [[ -z $(marked) ]]; }
  if ! (for _ in $(seq 150); do gone && exit 0; sleep 0.2; done; exit 1); then
    fail "$case : processus restés : $(for p in $(marked); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
  fi
}

fake_build "$work/seul" "$launcher" "$devhub" >/dev/null
interrupt "hub démarré par run-launcher" "$work/seul"

# The hub the run started ends first (as when it crashed): the run's end
# must still remove its note.
started_hub() { grep -o 'hub de développement (pid [0-9]*)' "$work/run.log" | grep -o '[0-9]*'; }
stop_hub() {
  local pid
  pid=$(started_hub) || fail "pas de hub démarré par run-launcher"
  kill "$pid"
  hub_gone() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for "fin du hub" hub_gone
}
fake_build "$work/sans-hub" "$launcher" "$devhub" >/dev/null
interrupt "hub arrêté avant" "$work/sans-hub" stop_hub

# A dev hub already serving this build folder, as another run leaves it.
port=$(fake_build "$work/avec-hub" "$launcher" "$devhub")
state=$work/avec-hub/run-home/devhub
mkdir -p "$state"
"$devhub" --port "$port" --state "$state" --ca-out "$state/ca.pem" --ca-bundle-out "$state/ca-bundle.pem" \
  --cert-out "$state/server.pem" >"$work/hub.log" 2>&1 &
hub=$!
answers() { curl -s -o /dev/null --max-time 5 --cacert "$state/ca.pem" "https://127.0.0.1:$port/"; }
wait_for "hub de développement déjà là" answers
interrupt "hub déjà là" "$work/avec-hub"
grep -q "le hub de développement tourne déjà" "$work/run.log" || fail "le hub déjà là n'a pas servi"
kill -0 "$hub" 2>/dev/null && answers || fail "le hub déjà là s'est arrêté avec run-launcher"
echo "ok"
