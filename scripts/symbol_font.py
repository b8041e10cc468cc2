"""Builds the page's symbol font: the few symbols the page shows that its text
fonts lack, cut out of three Noto fonts (npm packages) and merged into one
small WOFF2 file. Run by scripts/fonts.sh with Debian's python3-fonttools and
python3-brotli; the same inputs always give the same bytes.

usage: symbol_font.py NODE_MODULES OUTPUT.woff2
"""
import io
import logging
import os
import sys

from fontTools import subset
from fontTools.merge import Merger
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.scaleUpem import scale_upem

FAMILY = "FerroVaneSymbols"
UNITS_PER_EM = 1000

# (package file under node_modules, code points taken from it). Every code
# point here must also be in the unicode-range of the font's @font-face rule
# in src/styles.css (tests/page/fonts.test.mjs checks both against the file).
SOURCES = (
    ("@fontsource/noto-sans-symbols-2/files/noto-sans-symbols-2-symbols-400-normal.woff2",
     (0x23F9,   # stop square: cancelled run
      0x25B6,   # play triangle: manual run started
      0x2601,   # cloud: a file uploaded to a cloud destination
      0x26A0,   # warning sign: run with errors, schedule that never runs
      0x2713,   # check mark: run complete, files synced
      0x2715)), # multiplication x: close button of the update banner
    ("@fontsource/noto-emoji/files/noto-emoji-emoji-400-normal.woff2",
     (0x23F0,   # alarm clock: scheduled run started
      0x1F504)),  # anticlockwise arrows: automatic run started
    ("@fontsource/noto-sans-math/files/noto-sans-math-latin-400-normal.woff2",
     (0x2192,)),  # rightwards arrow: source to destination
)

# Vertical metrics close to the text fonts', so that a symbol does not make
# its line taller than the lines around it.
ASCENT = 900
DESCENT = -250


def cut(path, code_points):
    """The glyphs of `code_points` alone (and .notdef), without hinting,
    layout or vertical tables, scaled to the common em."""
    font = TTFont(path)
    options = subset.Options()
    options.layout_features = []
    options.name_IDs = []
    options.hinting = False
    options.glyph_names = False
    options.notdef_outline = True
    options.drop_tables += ["vhea", "vmtx", "STAT", "GDEF", "GPOS", "GSUB", "MATH", "BASE", "gasp"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=code_points)
    subsetter.subset(font)
    missing = set(code_points) - set(font.getBestCmap())
    if missing:
        raise SystemExit("symbol_font.py: %s lacks %s" % (path, ", ".join("U+%04X" % c for c in sorted(missing))))
    if font["head"].unitsPerEm != UNITS_PER_EM:
        scale_upem(font, UNITS_PER_EM)
    buffer = io.BytesIO()
    font.flavor = None
    font.save(buffer)
    buffer.seek(0)
    return buffer


def name_table(copyrights):
    table = newTable("name")
    table.names = []
    for name_id, text in ((0, "; ".join(copyrights)),
                          (1, FAMILY),
                          (2, "Regular"),
                          (3, FAMILY + "-Regular"),
                          (4, FAMILY),
                          (6, FAMILY + "-Regular"),
                          (13, "This Font Software is licensed under the SIL Open Font License, Version 1.1."),
                          (14, "https://openfontlicense.org")):
        table.setName(text, name_id, 3, 1, 0x409)
    return table


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    modules, output = sys.argv[1:]
    # The merger reports each variation-sequence table it leaves out.
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    paths = [os.path.join(modules, path) for path, _ in SOURCES]
    copyrights = []
    for path in paths:
        notice = TTFont(path)["name"].getDebugName(0)
        if notice and notice not in copyrights:
            copyrights.append(notice)
    first = TTFont(paths[0])
    created, modified = first["head"].created, first["head"].modified

    merged = Merger().merge([cut(path, points) for path, (_, points) in zip(paths, SOURCES)])
    merged["name"] = name_table(copyrights)
    hhea, os2 = merged["hhea"], merged["OS/2"]
    hhea.ascent, hhea.descent, hhea.lineGap = ASCENT, DESCENT, 0
    os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap = ASCENT, DESCENT, 0
    os2.usWinAscent, os2.usWinDescent = ASCENT, -DESCENT
    os2.fsSelection |= 1 << 7  # use the typographic metrics above
    # The build's own time would make every build's bytes differ.
    merged["head"].created, merged["head"].modified = created, modified
    merged.recalcTimestamp = False
    merged.flavor = "woff2"
    merged.save(output)


if __name__ == "__main__":
    main()
