#!/usr/bin/python3
"""The desktop window on a virtual display with a session bus of its own.

  window_test.py BRINDLECAST X_TOOL

Part one: the window starts the real server and shows its page; a second start
hands over and ends; closing the window leaves the server running.
Part two: a stand-in server's page in the window uses the bridge, cannot bring
a page of another origin in, sends outside links to the browser, and finally
calls server_stop, which stops the real server of part one; a start with no
server answering then replaces that window.
Part three: without a session bus a second start hands over all the same.

Screenshots and the programs' output go to a folder printed at the start.
"""

import html
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

BUS_MARK = "BRINDLECAST_WINDOW_TEST_BUS"


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def get(url, timeout=2.0):
    """(status, body text), or None when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except (OSError, urllib.error.URLError):
        return None


def health(port):
    answer = get(f"http://127.0.0.1:{port}/api/health")
    if not answer or answer[0] != 200:
        return None
    return json.loads(answer[1])


class Display:
    """Xvfb on a free display number."""

    def __init__(self, folder):
        for n in range(90, 190):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            log = open(os.path.join(folder, "xvfb.log"), "w")
            # -noreset: else the display resets when its last client goes, and a window that
            # starts just as the old one ends finds no display.
            self.proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                          "-noreset"], stdout=log, stderr=log)
            end = time.monotonic() + 10
            while self.proc.poll() is None and time.monotonic() < end:
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    self.name = f":{n}"
                    return
                time.sleep(0.05)
            self.proc.kill()
            self.proc.wait()
        raise AssertionError("no display could be started")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class StandIn(http.server.ThreadingHTTPServer):
    """A small server of our own that records what it was asked."""

    daemon_threads = True

    def __init__(self, host, answer):
        self.requests = []
        self.reports = {}
        self.commands = []
        self.answer = answer
        self.lock = threading.Lock()
        super().__init__((host, 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        url = urllib.parse.urlsplit(self.path)
        with self.server.lock:
            self.server.requests.append((self.command, url.path))
        if url.path == "/report":
            q = urllib.parse.parse_qs(url.query)
            with self.server.lock:
                self.server.reports[q["what"][0]] = json.loads(q["value"][0])
            return self.send(200, "text/plain", "")
        status, kind, body = self.server.answer(self.command, url.path, self.server)
        self.send(status, kind, body)

    def send(self, status, kind, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(data)))
        self.send_header("cache-control", "no-store")
        self.end_headers()
        self.wfile.write(data)


STAND_IN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>stand-in page</title></head>
<body style="margin:0;font:20px sans-serif">
<a id="out" href="https://outside.invalid/docs" style="display:block;padding:40px;font-size:40px">an outside link</a>
<p>The stand-in server's page: it tries the window's bridge.</p>
<script>
const report = (what, value) =>
  fetch('/report?' + new URLSearchParams({what, value: JSON.stringify(value === undefined ? null : value)}));
async function call(name) {
  try { return {ok: await window.brindlecastApp.invoke(name)}; }
  catch (e) { return {error: String(e)}; }
}
(async () => {
  await report('bridge', typeof window.brindlecastApp);
  await report('ensure', await call('server_ensure'));
  await report('unknown', await call('open_file'));
  const frame = document.createElement('iframe');
  frame.src = 'FOREIGN/frame';
  document.body.appendChild(frame);
  await report('iframe', true);
  setInterval(async () => {
    const next = await (await fetch('/next')).json();
    if (next.invoke) await report('invoke:' + next.invoke, await call(next.invoke));
    if (next.navigate) location.href = next.navigate;
  }, 200);
})();
</script></body></html>
"""

FOREIGN_PAGE = """<!doctype html><html><body><script>
const report = (what, value) => fetch('/report?' + new URLSearchParams({what, value: JSON.stringify(value)}));
report('loaded', location.href);
try {
  window.webkit.messageHandlers.server_stop.postMessage(null)
    .then((v) => report('bridge-answered', v), (e) => report('bridge-refused', String(e)));
} catch (e) { report('no-bridge', String(e)); }
</script></body></html>
"""


class WindowTest:
    def __init__(self, exe, x_tool):
        self.exe = exe
        self.x_tool = x_tool
        self.folder = tempfile.mkdtemp(prefix="brindlecast-window-")
        print(f"window test artifacts: {self.folder}", flush=True)
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        self.display = Display(self.folder)
        self.inspector = free_port()
        bin_dir = os.path.join(self.folder, "bin")
        os.makedirs(bin_dir)
        self.opened = os.path.join(self.folder, "opened-in-browser.txt")
        # The user's browser, as the window hands outside links to it.
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{self.opened}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": self.display.name,
            "BRINDLECAST_HOME": self.home,
            "BRINDLECAST_SITE": os.environ.get("BRINDLECAST_SITE", "http://127.0.0.1:9"),
            "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            # Software drawing on a virtual display.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
            # WebKit's own list of the pages it shows: address and title.
            "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.inspector}",
        })
        self.apps = []
        self.runs = 0

    # ---- helpers

    def set_port(self, port):
        # Results stay in the test's folder, never in the user's Documents.
        with open(os.path.join(self.home, "settings.json"), "w") as f:
            json.dump({"port": port, "outputs": os.path.join(self.folder, "outputs")}, f)

    def start_app(self, env=None):
        self.runs += 1
        out = open(os.path.join(self.folder, f"app-{self.runs}.log"), "w")
        app = subprocess.Popen([self.exe], env=env or self.env, stdout=out, stderr=subprocess.STDOUT)
        self.apps.append(app)
        return app

    def x(self, *args):
        r = subprocess.run([self.x_tool, *args], env=self.env, capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, f"x_tool {args}: {r.stderr}"
        return r.stdout.strip()

    def windows(self):
        return int(self.x("count", "brindlecast"))

    def shot(self, name):
        path = os.path.join(self.folder, name)
        self.x("shot", path)
        print(f"screenshot: {path}", flush=True)

    def shown_page(self):
        """(title, address) of the page the window shows, from WebKit's inspector list."""
        answer = get(f"http://127.0.0.1:{self.inspector}/")
        if not answer:
            return None
        pages = re.findall(r'<div class="targetname">(.*?)</div><div class="targeturl">(.*?)</div>', answer[1])
        pages = [(html.unescape(t), html.unescape(u)) for t, u in pages]
        assert len(pages) <= 1, f"more than one page: {pages}"
        return pages[0] if pages else None

    def opened_in_browser(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().split()

    def close_window(self, app):
        self.x("close", "brindlecast")
        assert app.wait(15) == 0, "the app did not end when its window closed"

    # ---- part one: the real server

    def real_server(self):
        port = free_port()
        self.server_port = port
        self.set_port(port)
        app = self.start_app()
        server = wait_for("the server the window starts", lambda: health(port), 30)
        assert server["build"] == 10, server
        assert os.getsid(server["pid"]) != os.getsid(app.pid), "the server shares the window's session"
        address = f"http://127.0.0.1:{port}/"
        wait_for("the window to show the server's page", lambda: (self.shown_page() or ("", ""))[1] == address, 30)

        # Whatever the server serves at "/" is what the window must show: its title once it is an HTML page.
        root = get(address)
        title = re.search(r"<title>(.*?)</title>", root[1], re.S) if root and root[0] == 200 else None
        if title:
            expected = html.unescape(title.group(1)).strip()
            wait_for(f"the page titled {expected!r}", lambda: self.shown_page() == (expected, address), 30)
            print(f"the window shows the server's page, titled {expected!r}", flush=True)
        else:
            print(f"the window shows {address} (the server answers {root[0] if root else None} there: no page yet)",
                  flush=True)
        time.sleep(2)
        self.shot("server-page.png")
        assert self.windows() == 1

        # A second start hands over to the first window and ends.
        started = time.monotonic()
        second = self.start_app()
        assert second.wait(20) == 0, "the second start did not end with 0"
        took = time.monotonic() - started
        assert took < 10, f"the second start took {took:.1f} s"
        time.sleep(1)
        assert self.windows() == 1, "a second window opened"
        assert app.poll() is None, "the first window ended"
        assert health(port)["pid"] == server["pid"], "the server was replaced"

        self.close_window(app)
        time.sleep(1)
        after = health(port)
        assert after and after["pid"] == server["pid"], "closing the window stopped the server"
        print(f"second start ended after {took:.1f} s; the server outlived the window", flush=True)

    # ---- part two: a stand-in's page uses the bridge

    def bridge(self):
        foreign = StandIn("127.0.0.2", lambda method, path, s: (200, "text/html", FOREIGN_PAGE))
        foreign_origin = f"http://127.0.0.2:{foreign.port}"
        delays = [1.5, 1.5]  # slow first probes: the window's own first page stays up to be seen

        def stand_in_answer(method, path, s):
            if path == "/api/health":
                if delays:
                    time.sleep(delays.pop())
                return 200, "application/json", json.dumps({"app": "brindlecast", "build": 10, "version": "0.1.0"})
            if path == "/":
                return 200, "text/html", STAND_IN_PAGE.replace("FOREIGN", foreign_origin)
            if path == "/next":
                with s.lock:
                    return 200, "application/json", json.dumps(s.commands.pop(0) if s.commands else {})
            return 404, "text/plain", "no"

        stand_in = StandIn("127.0.0.1", stand_in_answer)
        port = stand_in.port
        address = f"http://127.0.0.1:{port}/"
        # The window finds a running server through the record it keeps in the home before the settings:
        # with the record of part one's server set aside, the settings' port (the stand-in) counts.
        record = os.path.join(self.home, "server.json")
        os.rename(record, record + ".aside")
        self.set_port(port)
        app = self.start_app()
        wait_for("the window", lambda: self.windows() == 1, 20)
        time.sleep(0.8)
        self.shot("first-page.png")

        reports = stand_in.reports
        wait_for("the page's bridge calls", lambda: "iframe" in reports, 30)
        assert reports["bridge"] == "object", reports
        assert reports["ensure"] == {"ok": address}, reports
        assert reports["unknown"] == {"error": "unknown command: open_file"}, reports

        # The foreign frame is never loaded, so it never reaches the bridge.
        time.sleep(2)
        assert foreign.requests == [], f"a page of another origin was loaded: {foreign.requests} {foreign.reports}"
        assert "bridge-answered" not in foreign.reports

        # A person's click on an outside link goes to the browser; the window stays.
        self.shot("stand-in-page.png")
        self.x("click", "120,70")
        wait_for("the outside link in the browser", lambda: "https://outside.invalid/docs" in self.opened_in_browser(), 10)
        # A page's own move to another origin is refused.
        with stand_in.lock:
            stand_in.commands.append({"navigate": f"{foreign_origin}/main"})
        time.sleep(2)
        assert foreign.requests == [], f"the window went to another origin: {foreign.requests}"
        assert self.shown_page() == ("stand-in page", address), self.shown_page()
        assert f"{foreign_origin}/main" not in self.opened_in_browser()

        # server_stop finds the server when it runs: through the record of part one's server, put back,
        # and the settings' port is the real server's again for the next start.
        assert health(self.server_port), "the real server is gone before server_stop"
        os.rename(record + ".aside", record)
        self.set_port(self.server_port)
        with stand_in.lock:
            stand_in.commands.append({"invoke": "server_stop"})
        wait_for("server_stop's answer", lambda: "invoke:server_stop" in reports, 45)
        assert reports["invoke:server_stop"] == {"ok": None}, reports
        assert health(self.server_port) is None, "server_stop answered before the server stopped"
        assert ("POST", "/api/server/stop") not in stand_in.requests
        print("the bridge answered the page; another origin never loaded; server_stop stopped the server", flush=True)

        # No server answers now: a new start ends the old window and opens its own, with a new server.
        replacement = self.start_app()
        assert app.wait(20) is not None, "the old window was not ended"
        wait_for("the new window's server", lambda: health(self.server_port), 30)
        wait_for("one window", lambda: self.windows() == 1, 10)
        assert replacement.poll() is None, "the new start ended"
        self.close_window(replacement)
        print("a start with no server answering replaced the old window", flush=True)
        stand_in.shutdown()
        foreign.shutdown()

    # ---- part three: without a session bus, the local guard

    def without_bus(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="disabled:")
        server = wait_for("the server of part two", lambda: health(self.server_port), 10)
        first = self.start_app(env)
        address = f"http://127.0.0.1:{self.server_port}/"
        wait_for("the page without a bus", lambda: (self.shown_page() or ("", ""))[1] == address, 30)
        second = self.start_app(env)
        assert second.wait(20) == 0, "the second start without a bus did not end with 0"
        time.sleep(1)
        assert self.windows() == 1 and first.poll() is None
        assert health(self.server_port)["pid"] == server["pid"]
        self.close_window(first)
        print("without a session bus a second start hands over too", flush=True)

    def cleanup(self):
        for app in self.apps:
            if app.poll() is None:
                app.kill()
                app.wait()
        port = getattr(self, "server_port", None)
        if port and health(port):
            with open(os.path.join(self.home, "token")) as f:
                token = f.read().strip()
            req = urllib.request.Request(f"http://127.0.0.1:{port}/api/server/stop", method="POST",
                                         headers={"x-bc-token": token})
            try:
                urllib.request.urlopen(req, timeout=5).read()
            except OSError:
                pass
        self.display.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get(BUS_MARK) != "1":
        # Every start of the app in this test shares one session bus of its own.
        env = dict(os.environ, **{BUS_MARK: "1"})
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv], env)
    test = WindowTest(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    try:
        test.real_server()
        test.bridge()
        test.without_bus()
    finally:
        test.cleanup()
    print("window test passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
