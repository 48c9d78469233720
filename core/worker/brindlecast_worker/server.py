"""The worker's HTTP server on 127.0.0.1: its routes, and its start.

The messages are described in docs/worker-protocol.md; the server side names
them in jobs/render_request.hpp. Only that server may use it: the server hands
it a secret in the environment and every request must carry it. Requests are
JSON objects; replies are JSON objects.
"""

import argparse
import hmac
import json
import os
import select
import socket
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import director, fill, jobs, memory, renders, selection
from .log import log
from .request import RenderRequest

SECRET_ENV = "BRINDLECAST_WORKER_SECRET"
SECRET_HEADER = "x-bc-worker"

CONNECTION_TIMEOUT = 10  # seconds a connection may stay silent
MAX_CONNECTIONS = 64

# The routes that run a model or draw a movie take turns: one at a time.
_one_at_a_time = threading.Lock()


def render(body):
    req = RenderRequest.from_json(body)
    jobs.table.forget_cancel(req.id)
    jobs.table.set_progress(req.id, 0, "waiting for the previous render")
    with _one_at_a_time:
        try:
            return renders.render(req)
        finally:
            jobs.table.forget_cancel(req.id)


def taking_turns(work):
    def route(req):
        with _one_at_a_time:
            return work(req)
    return route


def cancel(req):
    jobs.table.cancel(req.get("id"))
    return {"ok": True}


POST_ROUTES = {
    "/segment": lambda req: memory.models.with_room(lambda: selection.segment(req), 2),
    "/analyze": taking_turns(lambda req: memory.models.with_room(lambda: selection.analyze(req), 5)),
    "/render": render,
    "/plate": lambda req: memory.models.with_room(lambda: fill.plate(req), 3),
    "/extend": taking_turns(fill.extend),
    "/direct": taking_turns(director.plan),
    "/progress": lambda req: jobs.table.progress_of(req.get("id")),
    "/cancel": cancel,
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The server sends each request whole at once: a connection that stays
    # silent this long is dropped, so idle ones cannot pile up.
    timeout = CONNECTION_TIMEOUT

    def log_message(self, *args):
        pass

    def answer(self, status, reply):
        body = json.dumps(reply).encode("utf-8")
        self.close_connection = True
        try:
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.send_header("connection", "close")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the caller gave up; the work is done and the answer is lost

    def refused(self):
        # A browser always sends Origin on cross-site requests: no web page may drive the worker.
        if self.headers.get("origin") is not None:
            return True
        given = self.headers.get(SECRET_HEADER, "").encode("utf-8", "replace")
        return not hmac.compare_digest(given, self.server.secret)

    def do_GET(self):
        if self.refused():
            self.answer(403, {"error": "forbidden"})
        elif self.path == "/health":
            self.answer(200, {"ok": True, "device": memory.models.device, "gpu": self.server.gpu})
        else:
            self.answer(404, {"error": "not found"})

    def do_POST(self):
        if self.refused():
            self.answer(403, {"error": "forbidden"})
            return
        try:
            length = int(self.headers.get("content-length") or 0)
            if length < 0:
                raise ValueError(f"bad content-length {length}")
            body = self.rfile.read(length) if length else b""
            req = json.loads(body) if body else {}
            route = POST_ROUTES.get(self.path)
            if route is None:
                self.answer(404, {"error": "not found"})
            else:
                self.answer(200, route(req))
        except InterruptedError:
            self.answer(200, {"error": "cancelled"})
        except Exception as e:
            traceback.print_exc()
            sys.stderr.flush()
            self.answer(500, {"error": f"{type(e).__name__}: {e}"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # On Windows this option would let a second worker take a port already in use.
    allow_reuse_address = os.name != "nt"
    request_queue_size = 128

    def __init__(self, address, handler, secret, gpu=None, handed=None):
        self.secret = secret  # what every request must carry
        self.gpu = gpu  # the GPU's name and memory, told in /health
        # One thread per connection, so their number is bounded: past it a new
        # connection is closed at once.
        self.open_slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super().__init__(address, handler, bind_and_activate=handed is None)
        if handed is not None:
            # The server opened the socket and handed it over: serve on it as it is.
            self.socket.close()
            self.socket = handed
            self.server_address = handed.getsockname()

    def process_request(self, request, client_address):
        if not self.open_slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.open_slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.open_slots.release()


def watch_parent(pid):
    """Ends the worker at once when the server process ends."""
    if pid == 0:
        return
    if os.name == "nt":
        _watch_windows(pid)
    else:
        _watch_posix(pid)


def _watch_windows(pid):
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.OpenProcess.restype = ctypes.c_void_p
    kernel32.WaitForSingleObject.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    synchronize = 0x00100000
    handle = kernel32.OpenProcess(synchronize, False, pid)
    if not handle:
        os._exit(0)
    kernel32.WaitForSingleObject(handle, 0xFFFFFFFF)
    os._exit(0)


def _watch_posix(pid):
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        os._exit(0)
    except (AttributeError, OSError):
        fd = None
    if fd is not None:
        # a process descriptor becomes readable when the process ends
        select.select([fd], [], [])
        os._exit(0)
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            os._exit(0)
        except PermissionError:
            pass
        time.sleep(2)


def main(argv=None):
    parser = argparse.ArgumentParser(description="The brindlecast worker.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--home", default="")
    parser.add_argument("--parent", type=int, default=0)
    # A listening socket the server opened for us; without it we bind --port ourselves.
    parser.add_argument("--listen-fd", type=int, default=None)
    args = parser.parse_args(argv)

    secret = os.environ.pop(SECRET_ENV, "")
    if not secret:
        print(f"worker: {SECRET_ENV} is not set; the worker is started by the brindlecast server",
              file=sys.stderr, flush=True)
        return 2

    threading.Thread(target=watch_parent, args=(args.parent,), name="parent watch", daemon=True).start()
    where = memory.device()
    memory.gpu_setup(where)
    memory.models = memory.ModelMemory(where)
    gpu = memory.gpu_info() if where == "cuda" else None
    handed = None
    if args.listen_fd is not None:
        handed = socket.socket(fileno=args.listen_fd)
        os.set_inheritable(handed.fileno(), False)
    server = Server(("127.0.0.1", args.port), Handler, secret.encode("utf-8"), gpu, handed)
    log(f"worker: listening on 127.0.0.1:{server.server_address[1]}, device {where}")
    server.serve_forever()
    return 0
