#!/usr/bin/env bash
# install_deps_test.sh REPO: scripts/install-deps reads dpkg's status list from
# a stand-in and installs through a stand-in apt-get that notes each call. A
# package whose triggers are pending or awaited (another apt-get running
# meanwhile) or that is on hold counts as installed: nothing is installed and
# the script ends with 0. Packages unpacked but not configured, half-installed
# or unknown to dpkg are installed, and only they, with apt waiting for another
# apt's lock rather than failing at once.
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/bin"
# Node and npm stand in too: the check after the packages is not the subject here.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/node"
cp "$work/bin/node" "$work/bin/npm"
# dpkg-query -W -f=FORMAT PACKAGE...: every package asked for, in the state
# the status file gives it ("install ok installed" when it names none); one it
# marks "absent" is left out, as dpkg-query leaves out a package it does not know.
cat >"$work/bin/dpkg-query" <<'EOT'
#!/usr/bin/env bash
shift 2
for p in "$@"; do
  state=$(awk -v p="$p" '$1 == p { $1 = ""; print substr($0, 2) }' "$STATUS_FILE")
  [[ $state == absent ]] && continue
  echo "$p ${state:-install ok installed}"
done
EOT
printf '#!/bin/sh\necho "$*" >>"$APT_CALLS"\n' >"$work/bin/apt-get"
chmod +x "$work"/bin/*

# check NAME EXPECTED_STATUS EXPECTED_CALLS STATUS_LINES: EXPECTED_CALLS is what
# apt-get was asked, one call a line (empty: never called).
check() {
  local name=$1 want_status=$2 want_calls=$3 lines=$4 status=0
  printf '%s\n' "$lines" >"$work/status"
  : >"$work/calls"
  STATUS_FILE=$work/status APT_CALLS=$work/calls PATH=$work/bin:$PATH \
    INSTALL_DEPS_DPKG_QUERY=$work/bin/dpkg-query INSTALL_DEPS_APT_GET=$work/bin/apt-get \
    "$repo/scripts/install-deps" >"$work/out" 2>&1 || status=$?
  local calls
  calls=$(cat "$work/calls")
  if [[ $status != "$want_status" || $calls != "$want_calls" ]]; then
    echo "ÉCHEC $name : code $status (attendu $want_status), apt-get :" >&2
    echo "${calls:-(jamais appelé)}" >&2
    echo "attendu :" >&2
    echo "${want_calls:-(jamais appelé)}" >&2
    echo "--- sortie :" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  elif [[ -z $want_calls && -s $work/out ]]; then
    echo "ÉCHEC $name : rien à installer, mais la sortie dit :" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  fi
}

check "triggers en attente pendant un autre apt-get" 0 "" \
  "ccache install ok triggers-pending
desktop-file-utils install ok triggers-awaited
cmake hold ok installed"

check "paquets absents ou inachevés" 0 "-o DPkg::Lock::Timeout=600 update -qq
-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends ccache libssl-dev xvfb" \
  "ccache install ok unpacked
libssl-dev install reinstreq half-installed
xvfb absent
desktop-file-utils install ok triggers-pending"

((failures == 0)) || exit 1
echo ok
