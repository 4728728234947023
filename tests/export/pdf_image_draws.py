"""Lists every image a PDF draws, page by page, with its box in points from the page's top-left corner.

Reads the page content streams (Flate) and follows q/Q and cm, so it checks what a viewer would draw.
Prints JSON: [{"page", "x", "y", "width", "height"}].
"""
import json
import re
import sys
import zlib

data = open(sys.argv[1], "rb").read()
objects = {int(m.group(1)): m.group(2) for m in re.finditer(rb"(\d+) 0 obj\s*(.*?)endobj", data, re.S)}


def stream_of(body):
    start = body.index(b"stream") + len(b"stream")
    start += 2 if body[start:start + 2] == b"\r\n" else 1
    raw = body[start:body.rindex(b"endstream")]
    return zlib.decompress(raw) if b"/FlateDecode" in body[:start] else raw


def refs(text):
    return [int(n) for n in re.findall(rb"(\d+) 0 R", text)]


def pages(node):
    body = objects[node]
    kids = re.search(rb"/Kids\s*\[(.*?)\]", body, re.S)
    if kids:
        for kid in refs(kids.group(1)):
            yield from pages(kid)
    else:
        yield body


def resources_of(page):
    inline = re.search(rb"/Resources\s*(\d+) 0 R", page)
    return objects[int(inline.group(1))] if inline else page


def xobjects(resources):
    found = re.search(rb"/XObject\s*<<(.*?)>>", resources, re.S)
    if not found:
        return {}
    return {name: int(num) for name, num in re.findall(rb"/([\w.+-]+)\s+(\d+) 0 R", found.group(1))}


TOKEN = re.compile(rb"\((?:\\.|[^\\)])*\)|<[0-9a-fA-F\s]*>|<<|>>|\[|\]|/[^\s/\[\]()<>]+|[-+]?(?:\d+\.?\d*|\.\d+)|[A-Za-z'\"*]+")


def multiply(m, n):
    a, b, c, d, e, f = m
    A, B, C, D, E, F = n
    return (a * A + b * C, a * B + b * D, c * A + d * C, c * B + d * D, e * A + f * C + E, e * B + f * D + F)


root = re.search(rb"/Root\s+(\d+) 0 R", data)
catalog = objects[int(root.group(1))]
pages_root = int(re.search(rb"/Pages\s+(\d+) 0 R", catalog).group(1))
draws = []
for number, page in enumerate(pages(pages_root), start=1):
    height = float(re.search(rb"/MediaBox\s*\[\s*\S+\s+\S+\s+\S+\s+(\S+)\s*\]", page).group(1))
    names = xobjects(resources_of(page))
    contents = re.search(rb"/Contents\s*(\d+) 0 R", page)
    stream = stream_of(objects[int(contents.group(1))])
    ctm, stack, operands = (1, 0, 0, 1, 0, 0), [], []
    for token in TOKEN.findall(stream):
        if re.fullmatch(rb"[-+]?(?:\d+\.?\d*|\.\d+)", token) or token[:1] in b"/(<[]":
            operands.append(token)
            continue
        if token == b"q":
            stack.append(ctm)
        elif token == b"Q":
            ctm = stack.pop()
        elif token == b"cm":
            ctm = multiply(tuple(float(x) for x in operands[-6:]), ctm)
        elif token == b"Do":
            num = names.get(operands[-1][1:])
            if num is not None and b"/Subtype /Image" in objects[num][:400]:
                corners = [(ctm[0] * u + ctm[2] * v + ctm[4], ctm[1] * u + ctm[3] * v + ctm[5])
                           for u, v in ((0, 0), (1, 0), (0, 1), (1, 1))]
                xs, ys = [p[0] for p in corners], [p[1] for p in corners]
                draws.append({"page": number, "x": min(xs), "y": height - max(ys),
                              "width": max(xs) - min(xs), "height": max(ys) - min(ys)})
        operands = []
print(json.dumps(draws))
