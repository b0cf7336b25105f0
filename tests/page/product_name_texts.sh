#!/usr/bin/env bash
# product_name_texts.sh REPO: the product's name takes "de", never an elided
# "d'": no text of the built page (page/dist) or of the program (src/) reads
# "d'Velmora", in any quoting the build may give it.
set -euo pipefail
repo=$1
dist=$repo/page/dist
if [[ ! -d $dist ]]; then
  echo "page non construite : $dist" >&2
  exit 1
fi
pattern="d(\\\\)?('|’|\\\\u2019|&#39;|&apos;)velmora"
if grep -rnoiIE ".{0,60}$pattern.{0,20}" "$dist" "$repo/src"; then
  echo "« d'Velmora » ci-dessus : écrire « de Velmora »" >&2
  exit 1
fi
