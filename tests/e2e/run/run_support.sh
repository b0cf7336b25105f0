# Sourced by the scripts of this folder. They set `work` (a throwaway folder)
# and `logs` (the names of the logs under it that a failure shows) first.

fail() {
  echo "ÉCHEC : $*" >&2
  local log
  for log in "${logs[@]}"; do
    [[ -f $work/$log.log ]] && { echo "--- $log :" >&2; tail -n 60 "$work/$log.log" >&2; }
  done
  exit 1
}
# Polls until the check holds; the bound (three minutes) only stops a hang.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 900); do
    "$@" && return 0
    sleep 0.2
  done
  fail "délai dépassé : $what"
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# A port for the development hub whose two followers (its applications' ports)
# are free too, below the kernel's range of ephemeral ports: a port from that
# range may meanwhile be taken by any other test's outgoing connection.
free_hub_port() {
  python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(1000):
    port = random.randrange(10000, low - 3)
    held = []
    try:
        for p in range(port, port + 3):
            s = socket.socket()
            held.append(s)
            s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(port)
    break
else:
    raise SystemExit("no free port for the development hub")
'
}

# fake_build DIR LAUNCHER DEVHUB: a build folder of links to the programs built
# here, as scripts/run-launcher expects one; its built-in hub is a port where
# nothing listens, and its run-home's settings put the development hub on a
# free port (never the 29443 of a `make run` going on beside), which it prints.
fake_build() {
  local build=$1 launcher=$2 devhub=$3
  local settings=$build/run-home/config/cloud.velmora.launcher port
  port=$(free_hub_port)
  mkdir -p "$build/src/app" "$build/tools/devhub" "$build/generated/velmora" "$settings"
  ln -s "$launcher" "$build/src/app/velmora-launcher"
  ln -s "$devhub" "$build/tools/devhub/velmora-devhub"
  printf 'inline constexpr const char* builtin_hub_url = "https://127.0.0.1:%s";\n' "$(free_port)" \
    >"$build/generated/velmora/config.h"
  printf '{\n  "hub_url": "https://127.0.0.1:%s"\n}\n' "$port" >"$settings/reglages.json"
  echo "$port"
}

# window_shown RUN_HOME: the launcher's window is up, seen on the display the
# run notes for others in RUN_HOME/session.
window_shown() {
  [[ -f $1/session ]] || return 1
  (
    # shellcheck disable=SC1090
    source <(tail -n +2 "$1/session")
    [[ -n $(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null) ]]
  )
}

# What a headless run may print, a line each: its own lines, the launcher's
# log below error level, and the development hub's. Nothing of the D-Bus
# session, the services it starts, the keyring or Xvfb.
own_lines=(
  'run-launcher: .*'
  '\[[0-9-]{10}\]\[[0-9:]{8}\]\[[^]]*\]\[(info|warning)\] .*'
  'Hub de développement Velmora : .*' "Certificat de l'autorité : .*" 'Racines \+ autorité \(SSL_CERT_FILE\) : .*'
  'Certificat du serveur : .*' 'Administration : .*' 'Appli « [^»]* » : .*'
  'arrêt du hub de développement'
)
own_lines_pattern=$(IFS='|'; echo "^(${own_lines[*]})\$")

# plain_terminal: the environment of a terminal without a display or a D-Bus
# session, a home of its own under `work`.
plain_terminal() {
  export HOME=$work/home XDG_CACHE_HOME=$work/cache
  # GTK and WebKit keep caches alive until exit; leak reports there are not ours.
  export ASAN_OPTIONS=detect_leaks=0
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME \
    SSL_CERT_FILE VELMORA_DEV_HUB_CERT
  mkdir -p "$HOME" "$XDG_CACHE_HOME"
}
