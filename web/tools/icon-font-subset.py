#!/usr/bin/python3
"""Cuts the two icon fonts down to the icons the trimmed sheet names.

    icon-font-subset.py DIR

DIR holds fontawesome.css (from fontawesome-subset.cjs) and webfonts/ with the
whole solid and regular fonts. Each font keeps only the code points that the
sheet's icon rules give ("--fa:"\\f0c5"" and the like), and is written back as
WOFF2 under the same file name. The full solid font alone is 158 KB, and the
browser decodes all of it before it draws the first icon; the page uses a few
dozen icons.

The fonts are under the SIL Open Font License with the Reserved Font Name
"Font Awesome", and a subset is a Modified Version, which may not carry that
name. So the subsets are renamed "Veldrin Icons" (font name table and the
sheet's font-family), and their name table keeps the copyright and licence
entries.

Runs with Debian's fontTools; the output depends only on the inputs and the
tool's version (no time stamps), so a rebuild gives the same bytes.
"""
import re
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont

FONTS = {"fa-solid-900.woff2": "Solid", "fa-regular-400.woff2": "Regular"}
OLD_FAMILY = "Font Awesome 6 Free"
NEW_FAMILY = "Veldrin Icons"
# Name records that hold the family or full name; the others (copyright,
# licence, its URL, the trademark line) stay as they are.
RENAMED_IDS = {1, 3, 4, 6, 16, 17, 21, 22}


def code_points(css):
    points = {int(h, 16) for h in re.findall(r'--fa:"\\([0-9a-fA-F]{2,6})"', css)}
    if not points:
        sys.exit("icon-font-subset: no icon code points in fontawesome.css")
    return sorted(points)


def rename(font, style):
    for record in font["name"].names:
        if record.nameID not in RENAMED_IDS:
            continue
        text = record.toUnicode()
        if record.nameID in (6,):
            text = f"{NEW_FAMILY.replace(' ', '')}-{style}"
        elif record.nameID in (4,):
            text = f"{NEW_FAMILY} {style}"
        elif record.nameID in (3,):
            text = f"{NEW_FAMILY} {style} subset"
        else:
            text = text.replace(OLD_FAMILY, NEW_FAMILY).replace("Font Awesome", NEW_FAMILY)
        record.string = text
    # The CFF table (if any) carries names of its own.
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [f"{NEW_FAMILY.replace(' ', '')}-{style}"]
        top = cff.topDictIndex[0]
        for key in ("FullName", "FamilyName"):
            if hasattr(top, key):
                setattr(top, key, f"{NEW_FAMILY} {style}" if key == "FullName" else NEW_FAMILY)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: icon-font-subset.py DIR")
    out = Path(sys.argv[1])
    sheet = out / "fontawesome.css"
    css = sheet.read_text(encoding="utf-8")
    unicodes = code_points(css)
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = []  # icons are reached by code point only
    options.name_IDs = ["*"]  # keep the copyright and licence records
    options.name_languages = ["*"]
    options.notdef_outline = True
    for file_name, style in FONTS.items():
        path = out / "webfonts" / file_name
        font = TTFont(path, recalcTimestamp=False)  # no time stamp in the output
        subsetter = subset.Subsetter(options)
        subsetter.populate(unicodes=unicodes)
        subsetter.subset(font)
        rename(font, style)
        font.flavor = "woff2"
        font.save(path, reorderTables=False)
    renamed = css.replace(f"'{OLD_FAMILY}'", f"'{NEW_FAMILY}'").replace(f'"{OLD_FAMILY}"', f'"{NEW_FAMILY}"')
    if OLD_FAMILY in renamed.replace("Font Awesome Free", ""):
        sys.exit("icon-font-subset: the sheet still names the original family")
    renamed = renamed.replace(
        "*/\n",
        f"*/\n/* The two fonts are cut to the icons below and renamed \"{NEW_FAMILY}\" by web/tools/icon-font-subset.py. */\n",
        1,
    )
    sheet.write_text(renamed, encoding="utf-8")


if __name__ == "__main__":
    main()
