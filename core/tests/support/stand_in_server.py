#!/usr/bin/python3
"""Stand-in web server for the network tests, on 127.0.0.1 only.

It makes a throw-away certificate authority (ROOT/tls/ca.pem) and a server
certificate for the host names given, then serves on two ports: TLS, and plain
HTTP that also tunnels CONNECT as a proxy would (always to 127.0.0.1). Its
first output line is "<tls port> <plain port>". Every request is appended to
ROOT/requests.log as one JSON line. It ends when its standard input closes.

Paths, and the query keys that change how they answer:
  /files/NAME        the file ROOT/NAME (NAME may hold folders, never ".."),
                     honouring "range: bytes=N-"
     ranges=no       ignore ranges: 200 with the whole file
     cut=N           the first answer for this address breaks off after N body bytes
     stall=N         send N body bytes, then nothing, keeping the connection open
     always416=1     416 to every request
     offset=N        answer a range with the part that starts at byte N
  /hop/K/REST        redirect to /hop/K-1/REST, and /hop/1/REST to /REST: K redirects
  /to?url=U          redirect to U
  /status/CODE       that status with a short body
  /echo              any method: JSON with the method, headers and body received
  anything else      the file ROOT/site/PATH (percent-decoded), with ranges, as the
                     model hub and the file mirror serve theirs; a file under
                     ROOT/site/api/models/.../tree/ holds the hub's file list
                     by pages: {"pages": [[...], ...]} answered one page per
                     request with a `link` to the next ("cursor=K"), or
                     {"endless": [...]} whose every page names a next one;
                     "next_host" puts another host into those links.
ROOT/faults.json maps a request path to {"cut": N} (the first answer breaks
off after N body bytes), {"stall": N} (N bytes, then silence), {"rate": N}
(N bytes a second) or {"status": CODE}.
"""

import argparse
import http.server
import json
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
SEEN = set()
ROOT = ""


def make_certificates(folder, names):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=brindlecast test authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + names[0])
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName="
                + ",".join("DNS:" + n for n in names) + "\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def pipe_both_ways(a, b):
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [])
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "range": self.headers.get("Range"),
            "agent": self.headers.get("User-Agent"),
            "tls": self.server.tls,
        }
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.record()
        self.route()

    do_POST = do_PUT = do_DELETE = do_GET

    def do_CONNECT(self):
        self.record()
        port = int(self.path.rpartition(":")[2])
        upstream = socket.create_connection(("127.0.0.1", port))
        self.send_response(200, "Connection established")
        self.end_headers()
        pipe_both_ways(self.connection, upstream)
        upstream.close()
        self.close_connection = True

    def reply(self, status, body=b"", headers=None, content_type="text/plain"):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        if path.startswith("/hop/"):
            _, _, hops, rest = path.split("/", 3)
            hops = int(hops)
            location = f"/hop/{hops - 1}/{rest}" if hops > 1 else "/" + rest
            if url.query:
                location += "?" + url.query
            return self.reply(302, headers={"Location": location})
        if path == "/to":
            return self.reply(302, headers={"Location": query["url"]})
        if path.startswith("/status/"):
            return self.reply(int(path[len("/status/"):]), b"stand-in")
        if path == "/echo":
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            answer = {
                "method": self.command,
                "body": body.decode("utf-8", "replace"),
                "headers": {k.lower(): v for k, v in self.headers.items()},
            }
            return self.reply(200, json.dumps(answer).encode(), content_type="application/json")
        if path.startswith("/files/"):
            return self.file(path[len("/files/"):], query)
        self.site(path, query)

    def fault(self, path):
        try:
            with open(os.path.join(ROOT, "faults.json")) as f:
                return json.load(f).get(path, {})
        except (OSError, ValueError):
            return {}

    def site(self, path, query):
        fault = self.fault(path)
        if "status" in fault:
            return self.reply(int(fault["status"]), b"stand-in")
        relative = urllib.parse.unquote(path).lstrip("/")
        full = os.path.realpath(os.path.join(ROOT, "site", relative))
        if not full.startswith(os.path.realpath(os.path.join(ROOT, "site")) + os.sep) or not os.path.isfile(full):
            return self.reply(404)
        if path.startswith("/api/models/") and "/tree/" in path:
            return self.tree_page(path, full, query, fault)
        size = os.path.getsize(full)
        start = 0
        asked = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
        if asked:
            start = int(asked.group(1))
            if start >= size:
                return self.reply(416, headers={"Content-Range": f"bytes */{size}"})
            self.send_head(206, {"Content-Range": f"bytes {start}-{size - 1}/{size}", "Accept-Ranges": "bytes"},
                           size - start)
        else:
            self.send_head(200, {"Accept-Ranges": "bytes"}, size)
        limit = size - start
        cut = False
        if "cut" in fault:
            with LOCK:
                cut = path not in SEEN
                SEEN.add(path)
            if cut:
                limit = min(limit, int(fault["cut"]))
        if "stall" in fault:
            limit = min(limit, int(fault["stall"]))
        with open(full, "rb") as f:
            f.seek(start)
            while limit > 0:
                block = f.read(min(limit, int(fault["rate"]) // 10 if "rate" in fault else 1 << 20))
                if not block:
                    break
                self.wfile.write(block)
                limit -= len(block)
                if "rate" in fault:
                    time.sleep(0.1)
        if "stall" in fault:
            time.sleep(120)
            self.close_connection = True
        elif cut:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    def tree_page(self, path, full, query, fault):
        with open(full) as f:
            listing = json.load(f)
        cursor = int(query.get("cursor", "0"))
        if "endless" in listing:
            page, more = listing["endless"], True
        else:
            pages = listing["pages"]
            page, more = pages[cursor], cursor + 1 < len(pages)
        headers = {}
        if more:
            host = listing.get("next_host") or self.headers.get("Host")
            headers["Link"] = (f'<https://{host}{path}?recursive=true&expand=false&cursor={cursor + 1}>; rel="next", '
                               f'<https://{host}{path}?recursive=true&expand=false&cursor=0>; rel="first"')
        if "stall" in fault:
            self.send_head(200, headers, 1000)
            time.sleep(120)
            self.close_connection = True
            return
        self.reply(200, json.dumps(page).encode(), headers=headers, content_type="application/json")

    def file(self, name, query):
        full = os.path.join(ROOT, name)
        if ".." in name.split("/") or not os.path.isfile(full):
            return self.reply(404)
        with open(full, "rb") as f:
            data = f.read()
        size = len(data)
        if query.get("always416"):
            return self.reply(416, headers={"Content-Range": f"bytes */{size}"})
        start = None
        asked = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
        if asked and query.get("ranges") != "no":
            start = int(asked.group(1))
            if "offset" in query:
                start = int(query["offset"])
            elif start >= size:
                return self.reply(416, headers={"Content-Range": f"bytes */{size}"})
        if start is None:
            status, body, extra = 200, data, {}
        else:
            status, body, extra = 206, data[start:], {"Content-Range": f"bytes {start}-{size - 1}/{size}"}
        extra["Accept-Ranges"] = "bytes"

        if "cut" in query:
            with LOCK:
                first = self.path not in SEEN
                SEEN.add(self.path)
            if first:
                self.send_head(status, extra, len(body))
                self.wfile.write(body[: int(query["cut"])])
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
        if "stall" in query:
            self.send_head(status, extra, len(body))
            self.wfile.write(body[: int(query["stall"])])
            time.sleep(120)
            self.close_connection = True
            return
        self.send_head(status, extra, len(body))
        self.wfile.write(body)

    def send_head(self, status, headers, length):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        self.tls = context is not None
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.context:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # clients that give up (a refused certificate, a cut) are expected


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--names", required=True, help="host names for the certificate, comma-separated")
    args = parser.parse_args()
    ROOT = args.root
    tls_folder = os.path.join(ROOT, "tls")
    os.makedirs(tls_folder, exist_ok=True)
    make_certificates(tls_folder, args.names.split(","))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(tls_folder, "server.pem"), os.path.join(tls_folder, "server.key"))
    servers = [Server(context), Server(None)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(servers[0].server_address[1], servers[1].server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
