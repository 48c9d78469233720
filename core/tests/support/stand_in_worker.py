"""Stand-in for the Python worker: a real process that speaks its protocol.

Usage: stand_in_worker.py [--mode MODE] WORKER_SCRIPT --port N --home H --parent P [--listen-fd 3]

The tests put a wrapper where the server looks for the runtime's Python, so
the server's own command line follows --mode. It prints what it was given,
then serves on 127.0.0.1:N (or on the socket handed over) like the worker: every request must carry the
secret of BRINDLECAST_WORKER_SECRET in x-bc-worker and no Origin (403
otherwise).

Modes: serve (the default); slow (listens after a second); die (writes a
line to stderr and exits with 3); mute (GET /health answers a text that is
not JSON); health500 (GET /health answers 500 with a JSON body); long
(renders take 20 seconds unless cancelled); nothing (renders write no file).

Routes:
  GET  /health   {"ok": true, "device": "cpu", "gpu": null}, as the mode says
  POST /count    {"health": GET /health requests so far}
  POST /echo     {"path", "headers" (names lower-cased), "body" (parsed)}
  POST /reply    answers as the request body says: {"status", "body" (text),
                 "delay" (seconds first), "cut" (promise more body than sent),
                 "hang_up" (close the connection without an answer)}
  POST /render   like the worker: progress in steps of --step seconds (a
                 quarter second: "drawing i of n", 4 seconds in all), a stop at a cancel,
                 then output_path written (a PNG for kind "image", else some
                 bytes) and {"ok": true}; a request with `plan` reports it
  POST /progress {"progress", "message"} of the id, and its plan if any
  POST /cancel   asks the render of the id to stop
  POST /renders  {"renders": the /render bodies so far, "cancels": id -> count}
  POST /segment, /analyze, /plate, /extend, /direct
                 tool requests: recorded, then answered with the route's
                 answer set by /tool-answers, else a small answer of the
                 worker's shape (pictures and masks: a 1x1 PNG)
  POST /tool-answers  {path: {"status", "body" (JSON) or "text", "delay"}} sets
                 answers; "delay" waits that many seconds after the recording,
                 and alone keeps the usual answer
  POST /tool-calls    {"calls": [{"path", "body"}] of the tool requests so far}
  other POST     404 {"error": "not found"}
"""

import argparse
import base64
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = os.environ.pop("BRINDLECAST_WORKER_SECRET", "")
MODE = "serve"
STEP = 0.25  # seconds between progress steps of a render
HEALTH = 0
LOCK = threading.Lock()
PROGRESS = {}
CANCEL = set()
CANCELS = {}
RENDERS = []
# A 1x1 PNG.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201e2e3a3cc0000000049454e44ae426082")
PNG_URL = "data:image/png;base64," + base64.b64encode(PNG).decode()
TOOL_CALLS = []
TOOL_ANSWERS = {}
TOOL_DEFAULTS = {
    "/segment": {"masks": [PNG_URL] * 3, "areas": [1, 1, 1], "scores": [0.9, 0.8, 0.7], "width": 1, "height": 1},
    "/analyze": {"width": 1, "height": 1, "objects": [
        {"id": 0, "bbox": [0, 0, 1, 1], "area": 1, "score": 0.9, "mask": PNG_URL, "parent": None}]},
    "/plate": {"plate": "data:image/jpeg;base64,/9j/"},
    "/extend": {"picture": PNG_URL, "painted": "fill"},
    "/direct": {"subject": "a box", "action": "it slides", "prompt": "a box slides", "gait": "glide",
                "mode": "move", "notes": ""},
}


def render(req):
    job = req["id"]
    with LOCK:
        RENDERS.append(req)
        CANCEL.discard(job)
        if isinstance(req.get("plan"), dict):
            PROGRESS[job + ":plan"] = req["plan"]
    steps = 80 if MODE == "long" else 16
    for i in range(steps):
        with LOCK:
            if job in CANCEL:
                return {"error": "cancelled"}
            PROGRESS[job] = {"progress": round(i / steps, 4), "message": f"drawing {i + 1} of {steps}"}
        time.sleep(STEP)
    if MODE != "nothing":
        with open(req["output_path"], "wb") as out:
            out.write(PNG if req.get("kind") == "image" else b"stand-in movie")
    return {"ok": True}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body, length=None):
        data = body.encode()
        self.close_connection = True
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data) if length is None else length))
        self.send_header("connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def refused(self):
        if self.headers.get("origin") is not None or self.headers.get("x-bc-worker", "") != SECRET:
            self.send(403, json.dumps({"error": "forbidden"}))
            return True
        return False

    def do_GET(self):
        global HEALTH
        if self.refused():
            return
        if self.path != "/health":
            self.send(404, json.dumps({"error": "not found"}))
            return
        with LOCK:
            HEALTH += 1
        if MODE == "mute":
            self.send(200, "starting, not JSON yet")
        elif MODE == "health500":
            self.send(500, json.dumps({"error": "RuntimeError: half awake"}))
        else:
            self.send(200, json.dumps({"ok": True, "device": "cpu", "gpu": None}))

    def do_POST(self):
        if self.refused():
            return
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        req = json.loads(raw) if raw else {}
        if self.path == "/count":
            with LOCK:
                self.send(200, json.dumps({"health": HEALTH}))
        elif self.path == "/echo":
            headers = {k.lower(): v for k, v in self.headers.items()}
            self.send(200, json.dumps({"path": self.path, "headers": headers, "body": req}))
        elif self.path == "/render":
            self.send(200, json.dumps(render(req)))
        elif self.path == "/progress":
            with LOCK:
                reply = dict(PROGRESS.get(req.get("id"), {"progress": 0, "message": "waiting"}))
                if str(req.get("id")) + ":plan" in PROGRESS:
                    reply["plan"] = PROGRESS[str(req.get("id")) + ":plan"]
            self.send(200, json.dumps(reply))
        elif self.path == "/cancel":
            with LOCK:
                CANCEL.add(req.get("id"))
                CANCELS[req.get("id")] = CANCELS.get(req.get("id"), 0) + 1
            self.send(200, json.dumps({"ok": True}))
        elif self.path == "/renders":
            with LOCK:
                self.send(200, json.dumps({"renders": RENDERS, "cancels": CANCELS}))
        elif self.path in TOOL_DEFAULTS:
            with LOCK:
                TOOL_CALLS.append({"path": self.path, "body": req})
                answer = TOOL_ANSWERS.get(self.path)
            time.sleep((answer or {}).get("delay", 0))
            if answer is None or set(answer) == {"delay"}:
                self.send(200, json.dumps(TOOL_DEFAULTS[self.path]))
            elif "text" in answer:
                self.send(answer.get("status", 200), answer["text"])
            else:
                self.send(answer.get("status", 200), json.dumps(answer.get("body")))
        elif self.path == "/tool-answers":
            with LOCK:
                TOOL_ANSWERS.update(req)
            self.send(200, json.dumps({"ok": True}))
        elif self.path == "/tool-calls":
            with LOCK:
                self.send(200, json.dumps({"calls": TOOL_CALLS}))
        elif self.path == "/reply":
            time.sleep(req.get("delay", 0))
            if req.get("hang_up"):
                self.close_connection = True
                return
            body = req.get("body", "")
            self.send(req.get("status", 200), body, len(body) + 100 if req.get("cut") else None)
        else:
            self.send(404, json.dumps({"error": "not found"}))


def watch_parent(pid):
    while pid:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            os._exit(0)
        time.sleep(0.5)


def main():
    global MODE
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="serve")
    parser.add_argument("--step", type=float, default=0.25)
    parser.add_argument("script")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--home", default="")
    parser.add_argument("--parent", type=int, default=0)
    parser.add_argument("--listen-fd", type=int, default=None)
    args = parser.parse_args()
    MODE = args.mode
    global STEP
    STEP = args.step
    print(f"stand-in worker: script {args.script} port {args.port} home {args.home} parent {args.parent}")
    print(f"stand-in worker: folder {os.getcwd()} input {os.readlink('/proc/self/fd/0')} secret {len(SECRET)}",
          flush=True)
    if MODE == "die":
        print("stand-in worker: cannot listen, giving up", file=sys.stderr, flush=True)
        return 3
    threading.Thread(target=watch_parent, args=(args.parent,), daemon=True).start()
    if MODE == "slow":
        time.sleep(1)
    if args.listen_fd is None:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    else:
        # Like the worker: serve on the socket the server opened and handed over.
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = socket.socket(fileno=args.listen_fd)
    print(f"stand-in worker: listening on {args.port}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
