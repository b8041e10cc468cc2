#!/usr/bin/env bash
# Copies the page's four text font files out of the npm packages into
# src/fonts/, where the asset packer picks them up, builds the symbol font
# from three more (scripts/symbol_font.py, with Debian's fonttools) and writes
# the licence text of them all. Idempotent: files already up to date are left
# untouched so the packer sees no change.
set -euo pipefail
cd "$(dirname "$0")/.."

modules=node_modules
out=src/fonts
archivo=$modules/@fontsource-variable/archivo
plex=$modules/@fontsource/ibm-plex-mono
serif=$modules/@fontsource/instrument-serif
symbols=$modules/@fontsource/noto-sans-symbols-2
emoji=$modules/@fontsource/noto-emoji
math=$modules/@fontsource/noto-sans-math

for pkg in "$archivo" "$plex" "$serif" "$symbols" "$emoji" "$math"; do
  if [ ! -f "$pkg/LICENSE" ]; then
    echo "fonts.sh: $pkg is missing; run 'npm ci' first" >&2
    exit 1
  fi
done

mkdir -p "$out"

install_if_changed() { # source, destination
  if ! cmp -s "$1" "$2"; then
    cp "$1" "$2.tmp"
    chmod 644 "$2.tmp"
    mv "$2.tmp" "$2"
  fi
}

# Latin subsets: the page's letters are all Latin-1; its few symbols come from
# the symbol font below.
install_if_changed "$archivo/files/archivo-latin-wght-normal.woff2" "$out/archivo.woff2"
install_if_changed "$plex/files/ibm-plex-mono-latin-400-normal.woff2" "$out/plex-mono.woff2"
install_if_changed "$plex/files/ibm-plex-mono-latin-600-normal.woff2" "$out/plex-mono-600.woff2"
install_if_changed "$serif/files/instrument-serif-latin-400-normal.woff2" "$out/instrument-serif.woff2"

# The symbols of the page's texts that the Latin subsets lack (a fresh desktop
# may have no font with them either): a few glyphs of three Noto fonts in one
# file of a couple of kilobytes, cut with Debian's own python, which has
# fonttools. Cut again only when the script or the installed packages changed
# (npm gives every package file the same old time).
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
symbol_font=$out/symbols.woff2
if [ ! -f "$symbol_font" ] || [ scripts/symbol_font.py -nt "$symbol_font" ] ||
  [ package-lock.json -nt "$symbol_font" ]; then
  /usr/bin/python3 scripts/symbol_font.py "$modules" "$tmp"
  install_if_changed "$tmp" "$symbol_font"
  touch "$symbol_font"
fi

# The copyright lines that open a package's LICENSE, up to the licence text.
notice() {
  sed -n '/^This Font Software is licensed/q;p' "$1/LICENSE" | sed -e '/^[[:space:]]*$/d' | fold -s -w 76 | sed -e 's/[[:space:]]*$//'
}

# Everything from the licence's title rule on: the full SIL OFL 1.1 text.
licence_text() {
  sed -n '/^-----/,$p' "$1/LICENSE"
}

for pkg in "$plex" "$serif" "$symbols" "$emoji" "$math"; do
  if ! cmp -s <(licence_text "$archivo") <(licence_text "$pkg"); then
    echo "fonts.sh: $pkg carries a different licence text; review $out/OFL.txt by hand" >&2
    exit 1
  fi
done

{
  cat <<'TXT'
FerroVane ships these typefaces with its interface:

  - Archivo            (fonts/archivo.woff2)
  - IBM Plex Mono      (fonts/plex-mono.woff2, fonts/plex-mono-600.woff2)
  - Instrument Serif   (fonts/instrument-serif.woff2)
  - FerroVaneSymbols   (fonts/symbols.woff2), a few glyphs taken from
                       Noto Sans Symbols 2, Noto Emoji and Noto Sans Math

All are published under the SIL Open Font License, Version 1.1. Their
copyright notices follow; the one licence text below them covers all.

TXT
  echo "== Archivo"
  notice "$archivo"
  echo
  echo "== IBM Plex Mono"
  notice "$plex"
  echo
  echo "== Instrument Serif"
  notice "$serif"
  echo
  echo "== Noto Sans Symbols 2"
  notice "$symbols"
  echo
  echo "== Noto Emoji"
  notice "$emoji"
  echo
  echo "== Noto Sans Math"
  notice "$math"
  echo
  echo "This Font Software is licensed under the SIL Open Font License, Version 1.1."
  echo
  licence_text "$archivo"
} >"$tmp"
install_if_changed "$tmp" "$out/OFL.txt"
