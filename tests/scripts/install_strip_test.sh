#!/usr/bin/env bash
# install_strip_test.sh BUILD_DIR: `make install`'s `cmake --install --strip`
# into a temporary prefix leaves no debug information in the installed tree's
# programs (an update package is made of that tree).
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! cmake --install "$build" --strip --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
failures=0
for program in velmora-launcher velmora-icon-decoder; do
  file=$work/prefix/lib/velmora-launcher/$program
  if [[ ! -x $file ]]; then
    echo "ÉCHEC : $file n'a pas été installé" >&2
    failures=$((failures + 1))
  elif sections=$(readelf -S --wide "$file" | grep -oE '\.debug_[a-z_]+|\.symtab'); then
    echo "ÉCHEC : $program installé avec $(echo "$sections" | tr '\n' ' ')" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo ok
