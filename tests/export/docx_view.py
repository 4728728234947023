"""Prints python-docx's view of a Word document as JSON (used by the export tests)."""
import hashlib
import json
import sys

import docx
from docx.oxml.ns import qn

document = docx.Document(sys.argv[1])
body = document.element.body
view = {
    "paragraphs": [
        {"style": p.style.name, "text": p.text, "pictures": len(p._p.findall(".//" + qn("w:drawing")))}
        for p in document.paragraphs
    ],
    "shapes": [],
    "page_breaks": sum(1 for br in body.iter(qn("w:br")) if br.get(qn("w:type")) == "page")
    + sum(1 for _ in body.iter(qn("w:pageBreakBefore")))
    + sum(1 for p in body.iter(qn("w:p")) if p.find(".//" + qn("w:sectPr")) is not None),
    "docpr_ids": [el.get("id") for el in body.iter(qn("wp:docPr"))],
    "styles": {s.name: (s.element.pPr.find(qn("w:outlineLvl")).get(qn("w:val"))
                        if s.element.pPr is not None and s.element.pPr.find(qn("w:outlineLvl")) is not None
                        else None)
               for s in document.styles if s.type == 1},
    "hyperlinks": [{"text": "".join(t.text or "" for t in el.iter(qn("w:t"))),
                    "target": document.part.rels[el.get(qn("r:id"))].target_ref,
                    "external": document.part.rels[el.get(qn("r:id"))].is_external}
                   for el in body.iter(qn("w:hyperlink"))],
    "media": sorted(str(part.partname) for part in document.part.package.parts if "/media/" in str(part.partname)),
}
for shape in document.inline_shapes:
    rid = shape._inline.graphic.graphicData.pic.blipFill.blip.embed
    blob = document.part.related_parts[rid].blob
    view["shapes"].append({"width": shape.width, "height": shape.height,
                           "sha256": hashlib.sha256(blob).hexdigest(), "type": shape.type})
print(json.dumps(view, ensure_ascii=False))
