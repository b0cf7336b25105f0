#!/usr/bin/env bash
# install_uninstall_test.sh REPO BUILD_DIR: `make install`'s `cmake --install`
# into a prefix that already holds other programs' files, then `make
# uninstall`'s scripts/uninstall. CMake's install manifest lists every file
# the install wrote (the link in bin/, the Desktop Entry and the tree's marker
# included), and the uninstall leaves the prefix exactly as it was before. An
# uninstall for another prefix than the last install's is refused and removes
# nothing.
set -euo pipefail
repo=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
  echo "ÉCHEC : $*" >&2
  exit 1
}
# Every file, link and folder under the prefix, with a link's target.
listing() { (cd "$prefix" && find . -printf '%y %p %l\n' | sort); }

# What the user's prefix held already: a program, a menu entry, an icon.
mkdir -p "$prefix/bin" "$prefix/share/applications" "$prefix/share/icons/hicolor/48x48/apps"
echo autre >"$prefix/bin/autre"
echo '[Desktop Entry]' >"$prefix/share/applications/autre.desktop"
echo png >"$prefix/share/icons/hicolor/48x48/apps/autre.png"
before=$(listing)

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }
manifest=$build/install_manifest.txt
installed=$(cd "$prefix" && comm -13 <(echo "$before" | awk '$1 != "d" { print $2 }') \
  <(find . ! -type d | sort) | sed "s|^\.|$prefix|")
listed=$(sort "$manifest")
[[ $installed == "$listed" ]] || fail "le manifeste ne liste pas ce qui a été installé :
$(diff <(echo "$listed") <(echo "$installed") || true)"
for file in bin/velmora-launcher lib/velmora-launcher/velmora-launcher.installed \
  share/applications/cloud.velmora.launcher.desktop; do
  grep -qx "$prefix/$file" "$manifest" || fail "$file absent du manifeste"
done
[[ $(readlink "$prefix/bin/velmora-launcher") == ../lib/velmora-launcher/velmora-launcher ]] ||
  fail "bin/velmora-launcher n'est pas le lien vers le programme installé"

# An update adds a file to the tree: it goes with the tree.
echo nouveau >"$prefix/lib/velmora-launcher/ajout-de-mise-a-jour"
after_install=$(listing)

status=0
"$repo/scripts/uninstall" "$work/ailleurs" "$manifest" >"$work/refused.log" 2>&1 || status=$?
[[ $status != 0 ]] || fail "désinstallation d'un autre préfixe acceptée"
grep -q "autre préfixe" "$work/refused.log" || fail "refus sans explication : $(cat "$work/refused.log")"
[[ $(listing) == "$after_install" ]] || fail "le refus a touché au préfixe"

"$repo/scripts/uninstall" "$prefix" "$manifest" >"$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log" >&2; fail "scripts/uninstall"; }
after=$(listing)
[[ $after == "$before" ]] || fail "le préfixe diffère de l'avant-installation :
$(diff <(echo "$before") <(echo "$after") || true)"
echo ok
