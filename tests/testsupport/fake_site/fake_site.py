#!/usr/bin/python3
"""A stand-in for the community on loopback: a planet page that loads topic pages by XHR as it is scrolled,
the topic API (topic lists, the sticky reply, a hashtag list, another planet's list), images, avatars and
attachments behind a file panel with a download button.

Two servers: the web pages on one port and the API (with images, avatars and files) on another, so that
the page's requests are cross-origin like the real ones (CORS preflights included).

Usage: fake_site.py --port-file FILE [--group 1001] [--topics 45] [--page-size 20] [--extra-after-page 2]
                    [--no-download-button] [--sticky-delay SECONDS] [--slow-page N --slow-body SECONDS]
                    [--hours-apart H] [--fail-requests FIRST-LAST --fail-mode code|429|500] [--plain]
                    [--file-bytes N [--file-rate BYTES_PER_SECOND]] [--recent] [--logged-out]
--hours-apart spaces the topics of the planet H hours apart (1 by default), so that they can span several months;
--sticky-delay holds the sticky reply back, so that it reaches the browser after the first topic page;
--slow-page sends the headers of the Nth topic-list request of the planet at once and its body SECONDS later,
so that the browser reports the reply long before its load has finished.
--fail-requests refuses the topic-list requests of the planet numbered FIRST to LAST (counting from 1): with
"succeeded": false and code 1059 (--fail-mode code, the default), or with HTTP 429 or 500; a list such as
"code,429" takes its modes in turn. A window of one is a page that fails once.
--plain leaves images, attachments and q&a out of the planet's topics, so that a planet of thousands is quick.
--file-bytes makes every attachment (but the inline PDF) N bytes long, sent at --file-rate (1 MiB a second unless
told), so that a download takes its time and can fill a small disk.
--recent dates the planet's newest topic an hour before the site started (so that its topics are of the last
days), --logged-out starts the site logged out.
GET /_login?state=out on the API port logs the visitor out: the topic lists and the sticky reply answer
"succeeded": false with code 401, as to a visitor who is not logged in; state=in logs in again.
GET /_add?n=3 adds three topics above the newest (as a community gets new topics between two harvests).
GET /_edition?n=2 on the API port switches to the second edition of the planet: a few topics edited, new comments
on others (as a community changes between two harvests).
The port file receives {"web": port, "api": port} once both servers listen. GET /_stats on the API port
answers the number of requests per path.
"""

import argparse
import json
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CST = timezone(timedelta(hours=8))
BASE_TIME = datetime(2024, 3, 5, 14, 22, 10, 123000, tzinfo=CST)
TOPIC_ID_BASE = 214411111182181000  # beyond 2**53: the ids must survive as 64-bit integers
OTHER_GROUP = 2002
HASHTAG = 777
HASHTAG_GROUP = 3003
STICKY_FILE = "置顶资料.pdf"
# Attachments by topic index: plain, one served inline as a PDF, one whose name holds both kinds of quote.
FILES = {1: "报告.PDF", 4: "data's \"v2\".zip", 7: "notes.txt", 10: "inline.pdf"}
STICKY_INDEX = 3


def png_bytes(seed):
    """A tiny valid PNG whose colour depends on the seed."""
    width = height = 2
    raw = b"".join(b"\x00" + bytes([seed % 256, (seed * 7) % 256, (seed * 13) % 256]) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (dt.microsecond // 1000) + dt.strftime("%z")


class Site:
    def __init__(self, args):
        self.args = args
        self.api_base = None
        self.web_base = None
        self.stats = {}
        self.lock = threading.Lock()
        self.topic_requests = 0
        self.edition = 1
        self.added = 0
        self.logged_out = args.logged_out
        self.base_time = BASE_TIME
        if args.recent:
            now = datetime.now(CST).replace(microsecond=0)
            self.base_time = now - timedelta(hours=1)
        first, _, last = (args.fail_requests or "0-0").partition("-")
        self.fail_window = (int(first), int(last or first))

    def next_topic_request(self):
        with self.lock:
            self.topic_requests += 1
            return self.topic_requests

    def count(self, path):
        with self.lock:
            self.stats[path] = self.stats.get(path, 0) + 1

    def image(self, image_id):
        def size(name):
            return {"url": "%simages/%d/%s.png" % (self.api_base, image_id, name), "width": 2, "height": 2}

        return {"image_id": image_id, "type": "png", "thumbnail": size("thumbnail"), "large": size("large"),
                "original": size("original")}

    def user(self, user_id, name, avatar=True):
        user = {"user_id": user_id, "name": name, "location": "上海", "alias": name + "的别名",
                "description": "简介 " + name}
        user["avatar_url"] = "%savatars/%d.png" % (self.api_base, user_id) if avatar else ""
        return user

    def topic(self, group_id, index, id_base=TOPIC_ID_BASE, with_files=True):
        topic_id = id_base + index * 7
        created = iso(self.base_time - timedelta(hours=index * self.args.hours_apart))
        group = {"group_id": group_id, "name": "测试星球%d" % group_id, "type": "pay"}
        comments = []
        if self.args.plain:
            topic = {"topic_id": topic_id, "group": group, "type": "talk",
                     "talk": {"owner": {"user_id": 600, "name": "星主"}, "text": "主题 %d" % index}}
            topic.update({"likes_count": index, "comments_count": 0, "reading_count": 10 * index,
                          "show_comments": [], "create_time": created, "modify_time": created})
            return self.edited(topic, index)
        if index % 5 == 0:
            comments.append({"comment_id": topic_id + 1, "owner": {"user_id": 900 + index, "name": "评论者%d" % index},
                             "text": "评论 %d" % index, "images": [self.image(70000 + index)]})
        if index % 3 == 2:
            topic = {
                "topic_id": topic_id, "group": group, "type": "q&a",
                "question": {"owner": self.user(500 + index % 4, "提问者%d" % (index % 4), avatar=index % 4 != 3),
                             "questionee": self.user(600, "星主"), "text": "问题 %d" % index,
                             "images": [self.image(30000 + index)]},
                "answer": {"owner": self.user(600, "星主"), "text": "回答 %d" % index,
                           "images": [self.image(40000 + index)]},
                "answered": True,
            }
        else:
            talk = {"owner": {"user_id": 600, "name": "星主"}, "text": "主题 %d" % index}
            if index % 2 == 0:
                talk["images"] = [self.image(10000 + index), self.image(20000 + index)]
            name = STICKY_FILE if index == STICKY_INDEX else FILES.get(index)
            if name and with_files:
                talk["files"] = [{"file_id": topic_id + 2, "name": name, "size": 1024}]
            topic = {"topic_id": topic_id, "group": group, "type": "talk", "talk": talk}
            if index % 4 == 1:
                topic["columns"] = [{"column_id": 1, "name": "专栏一"}]
        topic.update({"likes_count": index, "comments_count": len(comments), "reading_count": 10 * index,
                      "readers_count": 5 * index, "digested": index % 7 == 0, "sticky": index == STICKY_INDEX,
                      "show_comments": comments, "create_time": created, "modify_time": created})
        return self.edited(topic, index)

    def edited(self, topic, index):
        """The second edition: every 10th topic (from the 1st) has its text edited, every 10th (from the 6th) a
        new comment; every topic has been read once more."""
        if self.edition < 2 or topic["group"]["group_id"] != int(self.args.group):
            return topic
        topic["reading_count"] += 1
        if index % 10 == 1:
            part = topic["talk"] if "talk" in topic else topic["answer"]
            part["text"] += " (已编辑)"
        if index % 10 == 6:
            topic["show_comments"] = topic["show_comments"] + [
                {"comment_id": topic["topic_id"] + 5, "owner": {"user_id": 950, "name": "后来者"},
                 "text": "新评论 %d" % index}]
            topic["comments_count"] = len(topic["show_comments"])
        return topic

    def topics_of(self, group_id, end_time, count):
        if group_id == int(self.args.group):
            everything = [self.topic(group_id, i) for i in range(-self.added, self.args.topics)]
        else:
            everything = [self.topic(group_id, i, id_base=TOPIC_ID_BASE + 10**9, with_files=False) for i in range(count)]
        if end_time:
            everything = [t for t in everything if t["create_time"] < end_time]
        return everything[:count]

    def sticky(self, group_id):
        topic = self.topic(group_id, STICKY_INDEX)
        return [topic]


def planet_page(site, group_id):
    config = {"api": site.api_base, "group": group_id, "pageSize": site.args.page_size,
              "extraAfterPage": site.args.extra_after_page, "otherGroup": OTHER_GROUP, "hashtag": HASHTAG,
              "stickyIndex": STICKY_INDEX, "downloadButton": not site.args.no_download_button}
    return """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>星球 %(group)s</title>
<style>
  body { font-family: sans-serif; margin: 0; }
  .topic { height: 240px; border-bottom: 1px solid #ccc; padding: 8px; }
  .file-name { display: inline-block; color: #15c; cursor: pointer; padding: 4px; }
  #overlay { display: none; position: fixed; left: 0; top: 0; right: 0; bottom: 0; background: rgba(0,0,0,.3); }
  #dialog { position: absolute; left: 40px; top: 120px; width: 200px; padding: 20px; background: #fff; }
  .download { padding: 6px; background: #1a7; color: #fff; cursor: pointer; }
</style></head>
<body><div id="topics"></div><div id="end"></div>
<div id="overlay"><div id="dialog"><div id="dialog-name"></div></div></div>
<script>
const CONFIG = %(config)s;
let endTime = null, loading = false, done = false, page = 0;

function request(url, onload) {
  const xhr = new XMLHttpRequest();
  xhr.open("GET", url);
  xhr.setRequestHeader("X-Request-Id", String(Math.random()));  // a custom header: the browser sends a preflight
  xhr.onload = () => {
    let reply = {succeeded: false};
    try { reply = JSON.parse(xhr.responseText); } catch (e) {}
    onload(reply);
  };
  xhr.onerror = () => onload({succeeded: false});
  xhr.send();
}

function openPanel(name) {
  document.getElementById("dialog-name").textContent = name;
  const dialog = document.getElementById("dialog");
  const old = dialog.querySelector(".download");
  if (old) old.remove();
  if (CONFIG.downloadButton) {
    const button = document.createElement("div");
    button.className = "download";
    button.textContent = "下载";
    button.onclick = (e) => {
      e.stopPropagation();
      window.location.href = CONFIG.api + "files/" + encodeURIComponent(name);
    };
    dialog.appendChild(button);
  }
  document.getElementById("overlay").style.display = "block";
}

document.getElementById("overlay").onclick = (e) => {
  if (e.target.id === "overlay") e.target.style.display = "none";
};

function render(topics) {
  const box = document.getElementById("topics");
  for (const t of topics) {
    const div = document.createElement("div");
    div.className = "topic";
    const text = t.talk ? t.talk.text : t.question.text;
    div.appendChild(document.createTextNode(text));
    // Pinned topics show their attachments only in the pinned box, which this page leaves out.
    if (t.talk && t.talk.files && !t.sticky) {
      for (const f of t.talk.files) {
        const link = document.createElement("div");
        link.className = "file-name";
        link.textContent = f.name;
        link.onclick = () => openPanel(f.name);
        div.appendChild(link);
      }
    }
    box.appendChild(div);
  }
}

function load() {
  if (loading || done) return;
  loading = true;
  let url = CONFIG.api + "v2/groups/" + CONFIG.group + "/topics?count=" + CONFIG.pageSize;
  if (endTime) url += "&end_time=" + encodeURIComponent(endTime);
  request(url, (reply) => {
    loading = false;
    if (!reply.succeeded) return;  // refused: the next scroll to the bottom asks again
    const topics = reply.resp_data.topics;
    if (topics.length === 0) {
      done = true;
      document.getElementById("end").textContent = "没有更多了";
    } else {
      render(topics);
      endTime = topics[topics.length - 1].create_time;
    }
    page += 1;
    if (CONFIG.extraAfterPage > 0 && page === CONFIG.extraAfterPage) {
      request(CONFIG.api + "v2/hashtags/" + CONFIG.hashtag + "/topics?count=20", () => {});
      request(CONFIG.api + "v2/groups/" + CONFIG.otherGroup + "/topics?count=20", () => {});
    }
  });
}

window.addEventListener("scroll", () => {
  if (window.innerHeight + window.scrollY >= document.body.scrollHeight - 50) load();
});
request(CONFIG.api + "v2/groups/" + CONFIG.group + "/topics/sticky", () => {});
load();
</script></body></html>
""" % {"group": group_id, "config": json.dumps(config)}


def make_handler(site, role):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, content_type, extra=None, body_delay=0):
            if isinstance(body, str):
                body = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Access-Control-Allow-Origin", "*")
            for key, value in (extra or {}).items():
                self.send_header(key, value)
            self.end_headers()
            if body_delay:
                self.wfile.flush()
                time.sleep(body_delay)
            self.wfile.write(body)

        def send_slowly(self, body, extra):
            """An attachment sent at --file-rate bytes a second, as from a distant server."""
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            for key, value in extra.items():
                self.send_header(key, value)
            self.end_headers()
            step = 64 * 1024
            try:
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    time.sleep(step / site.args.file_rate)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the browser gave the download up

        def send_json(self, value, body_delay=0):
            self.send(200, json.dumps(value, ensure_ascii=False), "application/json; charset=utf-8",
                      body_delay=body_delay)

        def do_OPTIONS(self):
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Access-Control-Allow-Methods", "GET, OPTIONS")
            self.send_header("Access-Control-Allow-Headers", "X-Request-Id")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            parsed = urllib.parse.urlsplit(self.path)
            path = urllib.parse.unquote(parsed.path)
            query = urllib.parse.parse_qs(parsed.query)
            site.count(path)
            parts = [p for p in path.split("/") if p]
            if role == "web":
                if len(parts) == 2 and parts[0] == "group" and parts[1].isdigit():
                    return self.send(200, planet_page(site, int(parts[1])), "text/html; charset=utf-8")
                if path == "/favicon.ico":
                    return self.send(404, "", "text/plain")
                return self.send(404, "not found", "text/plain")
            if path == "/_edition":
                site.edition = int(query.get("n", ["1"])[0])
                return self.send_json({"edition": site.edition})
            if path == "/_add":
                with site.lock:
                    site.added += int(query.get("n", ["1"])[0])
                return self.send_json({"added": site.added})
            if path == "/_login":
                site.logged_out = query.get("state", ["in"])[0] == "out"
                return self.send_json({"logged_out": site.logged_out})
            if path == "/_stats":
                with site.lock:
                    return self.send_json(dict(site.stats))
            if site.logged_out and parts[:1] == ["v2"]:
                return self.send_json({"succeeded": False, "code": 401, "info": "未登录"})
            count = int(query.get("count", ["20"])[0])
            end_time = query.get("end_time", [None])[0]
            if len(parts) == 5 and parts[:2] == ["v2", "groups"] and parts[3:] == ["topics", "sticky"]:
                time.sleep(site.args.sticky_delay)
                return self.send_json({"succeeded": True, "resp_data": {"topics": site.sticky(int(parts[2]))}})
            if len(parts) == 4 and parts[:2] == ["v2", "groups"] and parts[3] == "topics":
                topics = site.topics_of(int(parts[2]), end_time, count)
                delay = 0
                if int(parts[2]) == int(site.args.group):
                    number = site.next_topic_request()
                    if number == site.args.slow_page:
                        delay = site.args.slow_body
                    if site.fail_window[0] <= number <= site.fail_window[1]:
                        refusal = {"succeeded": False, "code": 1059, "info": "请求过于频繁"}
                        modes = site.args.fail_mode.split(",")
                        mode = modes[(number - site.fail_window[0]) % len(modes)]
                        if mode == "code":
                            return self.send_json(refusal)
                        return self.send(int(mode), json.dumps(refusal), "application/json")
                return self.send_json({"succeeded": True, "resp_data": {"topics": topics}}, body_delay=delay)
            if len(parts) == 4 and parts[:2] == ["v2", "hashtags"] and parts[3] == "topics":
                topics = [site.topic(HASHTAG_GROUP, i, id_base=TOPIC_ID_BASE + 2 * 10**9, with_files=False) for i in range(3)]
                return self.send_json({"succeeded": True, "resp_data": {"topics": topics}})
            if len(parts) == 3 and parts[0] == "images":
                return self.send(200, png_bytes(int(parts[1])), "image/png")
            if len(parts) == 2 and parts[0] == "avatars":
                return self.send(200, png_bytes(int(parts[1].split(".")[0])), "image/png")
            if len(parts) == 2 and parts[0] == "files":
                name = parts[1]
                body = ("content of " + name).encode("utf-8")
                if name.lower().endswith(".pdf") and name.startswith("inline"):
                    # Served inline: the browser would show it in its viewer unless told to save PDFs.
                    return self.send(200, b"%PDF-1.4\n% " + body + b"\n%%EOF\n", "application/pdf")
                disposition = {"Content-Disposition": "attachment; filename*=UTF-8''" + urllib.parse.quote(name, safe="")}
                if site.args.file_bytes:
                    return self.send_slowly(body.ljust(site.args.file_bytes, b"."), disposition)
                return self.send(200, body, "application/octet-stream", disposition)
            return self.send(404, json.dumps({"succeeded": False}), "application/json")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--group", default="1001")
    parser.add_argument("--topics", type=int, default=45)
    parser.add_argument("--page-size", type=int, default=20)
    parser.add_argument("--extra-after-page", type=int, default=0)
    parser.add_argument("--no-download-button", action="store_true")
    parser.add_argument("--sticky-delay", type=float, default=0)
    parser.add_argument("--slow-page", type=int, default=0)
    parser.add_argument("--slow-body", type=float, default=0)
    parser.add_argument("--hours-apart", type=int, default=1)
    parser.add_argument("--fail-requests", default="")
    parser.add_argument("--fail-mode", default="code")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--recent", action="store_true")
    parser.add_argument("--logged-out", action="store_true")
    parser.add_argument("--file-bytes", type=int, default=0)
    parser.add_argument("--file-rate", type=float, default=1 << 20)
    args = parser.parse_args()

    site = Site(args)
    web = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(site, "web"))
    api = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(site, "api"))
    web.daemon_threads = api.daemon_threads = True
    site.web_base = "http://127.0.0.1:%d/" % web.server_address[1]
    site.api_base = "http://127.0.0.1:%d/" % api.server_address[1]
    threading.Thread(target=api.serve_forever, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as out:
        json.dump({"web": web.server_address[1], "api": api.server_address[1]}, out)
    import os
    os.replace(tmp, args.port_file)
    try:
        web.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
