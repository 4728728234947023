"""The reference stack for export_bench: the same merged export written with ReportLab (PDF) or python-docx (Word).

usage: /usr/bin/python3 reference_writers.py pdf|docx ARTICLES.json OUT_DIR FONT.ttf
Prints "seconds S" and "cpu_seconds C" of the writing (after the articles are read), "peak_rss_mb N" of this
process and "ready_rss_mb R", its resident memory once the writer's modules and font are loaded and before the
document is built: the peak less that is what the writing itself takes.
"""
import json
import os
import resource
import sys
import time
from xml.sax.saxutils import escape

mode, articles_file, out_dir, font_file = sys.argv[1:5]
ready_rss_mb = 0


def note_ready():
    global ready_rss_mb
    with open("/proc/self/statm") as statm:
        ready_rss_mb = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // (1024 * 1024)
articles = json.load(open(articles_file, encoding="utf-8"))
os.makedirs(out_dir, exist_ok=True)


def subtitle(article):
    return f"作者: {article['author']}, 发布时间: {article['date']}"


def write_pdf(path):
    from reportlab.lib.pagesizes import letter
    from reportlab.lib.styles import ParagraphStyle
    from reportlab.lib.utils import ImageReader
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.platypus import Image, PageBreak, Paragraph, SimpleDocTemplate, Spacer

    pdfmetrics.registerFont(TTFont("SimSun", font_file))
    title = ParagraphStyle("title", fontName="SimSun", fontSize=12, leading=22, alignment=1, spaceAfter=6)
    sub = ParagraphStyle("sub", fontName="SimSun", fontSize=10, leading=18, spaceBefore=12, spaceAfter=6)
    body = ParagraphStyle("body", fontName="SimSun", fontSize=10, leading=12, spaceBefore=6)
    note_ready()
    story = []
    for i, article in enumerate(articles):
        if i:
            story.append(PageBreak())
        story.append(Paragraph(escape(article["title"]), title))
        story.append(Paragraph(escape(subtitle(article)), sub))
        for line in article["text"].split("\n"):
            story.append(Paragraph(escape(line), body))
        story.append(Spacer(1, 14.4))
        for picture in article["images"]:
            w, h = ImageReader(picture).getSize()
            if w > 456 or h > 636:
                scale = min(456 / w, 636 / h)
                w, h = w * scale, h * scale
            story.append(Image(picture, w, h))
    SimpleDocTemplate(path, pagesize=letter).build(story)


def write_docx(path):
    from docx import Document
    from docx.shared import Inches

    document = Document()
    note_ready()
    for article in articles:
        document.add_heading(article["title"], 1)
        document.add_heading(subtitle(article), 2)
        for line in article["text"].split("\n"):
            if line.strip():
                document.add_paragraph(line)
        for picture in article["images"]:
            document.add_picture(picture, width=Inches(4))
            document.add_paragraph()
    document.save(path)


start, cpu_start = time.perf_counter(), time.process_time()
if mode == "pdf":
    write_pdf(os.path.join(out_dir, "reference.pdf"))
else:
    write_docx(os.path.join(out_dir, "reference.docx"))
print(f"seconds {time.perf_counter() - start:.3f}")
print(f"cpu_seconds {time.process_time() - cpu_start:.3f}")
print(f"peak_rss_mb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024}")
print(f"ready_rss_mb {ready_rss_mb}")
