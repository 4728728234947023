#!/usr/bin/python3
"""truetype_outlines.py IN.otf OUT.ttf: the same face with TrueType (quadratic) outlines instead of CFF ones.

cairo embeds a subset of a TrueType face by copying the few glyphs a document uses, while for a CFF face it reads
and rewrites the whole outline table once per document; the built-in face holds some 45,000 glyphs, so the PDF
writer wants it as TrueType. The curves are approximated within a thousandth of the em. The glyphs are converted
by one process per available core; the metrics tables are then brought in line with the new outlines.
"""
import os
import sys
from multiprocessing import Pool

from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables._g_l_y_f import Glyph

_source = None


def _open(path):
    global _source
    _source = TTFont(path, lazy=True)


def _convert(names):
    """Each glyph's compiled TrueType data, bounding box and counts of points and contours."""
    glyphs = _source.getGlyphSet()
    max_error = _source["head"].unitsPerEm / 1000
    out = []
    for name in names:
        pen = TTGlyphPen(None)
        glyphs[name].draw(Cu2QuPen(pen, max_error, reverse_direction=True))
        glyph = pen.glyph()
        data = glyph.compile(None, recalcBBoxes=True)
        if glyph.numberOfContours > 0:
            stats = (glyph.xMin, glyph.yMin, glyph.xMax, glyph.yMax, len(glyph.coordinates), glyph.numberOfContours)
        else:
            stats = None
        out.append((name, data, stats))
    return out


def main(source_path, target_path):
    font = TTFont(source_path)
    if "CFF " not in font:
        sys.exit(f"{source_path}: no CFF outlines to convert")
    order = font.getGlyphOrder()
    workers = max(1, len(os.sched_getaffinity(0)))
    chunks = [order[i::workers * 8] for i in range(workers * 8)]
    with Pool(workers, initializer=_open, initargs=(source_path,)) as pool:
        converted = [item for chunk in pool.map(_convert, chunks) for item in chunk]

    glyf = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = {}
    hmtx = font["hmtx"].metrics
    boxes = []
    max_points = max_contours = 0
    for name, data, stats in converted:
        glyf.glyphs[name] = Glyph(data)
        if stats is None:
            continue
        x_min, y_min, x_max, y_max, points, contours = stats
        boxes.append((name, x_min, y_min, x_max, y_max))
        hmtx[name] = (hmtx[name][0], x_min)  # TrueType rasterisers place the outline by its left side bearing
        max_points = max(max_points, points)
        max_contours = max(max_contours, contours)
    font["glyf"] = glyf
    font["loca"] = newTable("loca")
    del font["CFF "]
    if "VORG" in font:
        del font["VORG"]

    # The tables that describe the outlines as a whole, which TTFont would otherwise recompute glyph by glyph.
    head = font["head"]
    head.xMin = min(b[1] for b in boxes)
    head.yMin = min(b[2] for b in boxes)
    head.xMax = max(b[3] for b in boxes)
    head.yMax = max(b[4] for b in boxes)
    head.glyphDataFormat = 0
    hhea = font["hhea"]
    hhea.minLeftSideBearing = min(b[1] for b in boxes)
    hhea.minRightSideBearing = min(hmtx[b[0]][0] - b[3] for b in boxes)
    hhea.xMaxExtent = max(b[3] for b in boxes)
    maxp = font["maxp"]
    maxp.tableVersion = 0x00010000
    maxp.maxPoints, maxp.maxContours = max_points, max_contours
    maxp.maxCompositePoints = maxp.maxCompositeContours = maxp.maxComponentElements = maxp.maxComponentDepth = 0
    maxp.maxZones = 1
    maxp.maxTwilightPoints = maxp.maxStorage = maxp.maxFunctionDefs = maxp.maxInstructionDefs = 0
    maxp.maxStackElements = maxp.maxSizeOfInstructions = 0
    font["post"].formatType = 3.0  # no glyph names: TrueType faces find glyphs through cmap
    font.sfntVersion = "\0\1\0\0"
    font.recalcBBoxes = False
    font.recalcTimestamp = False  # the same source face makes the same file

    partial = target_path + ".part"
    font.save(partial)
    os.replace(partial, target_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: truetype_outlines.py IN.otf OUT.ttf")
    main(sys.argv[1], sys.argv[2])
