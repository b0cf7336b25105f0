#!/usr/bin/env bash
# screens.sh LAUNCHER DEVHUB FAKE_NVML OUT: screens_e2e.py on a 1920x1080
# screen whose framebuffer it keeps for the pictures, written into OUT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fbdir=$(mktemp -d)
trap 'rm -rf "$fbdir"' EXIT
VELMORA_E2E_FBDIR=$fbdir VELMORA_E2E_SCREEN=1920x1080 "$here/run.sh" screens_e2e.py "$@"
