#!/usr/bin/env python3
"""What the program costs before it does anything: a command-line start, a
server start, and an idle server. A benchmark to run by hand:

  python3 bench/start.py [runs] [build folder]

- `brindlecast --version` against `curl --version`, taking turns, each the
  median of `runs` (15) starts from exec to exit (goal: at most 2 times);
- the server's time from exec to its first answer to /api/health, median of
  `runs` starts, each in a fresh home;
- an idle server's threads and resident memory 5 s after its start (goals: at
  most 24 threads, under 25 MB).

The build folder (default build-bench) gets a Release build first unless
BUILD_DIR names one already built. Every server has a home and outputs folder
of its own under a temporary folder and asks a dead loopback address for the
site.
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    # The worker would take the port above; keep both free.
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port + 1))
                return port
            except OSError:
                continue


def started_in(args, env=None):
    start = time.perf_counter()
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.perf_counter() - start


def health_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


class Server:
    """`serve` itself (not its supervisor) in a home of its own."""

    def __init__(self, exe, folder):
        self.home = os.path.join(folder, "home")
        outputs = os.path.join(folder, "outputs")
        os.makedirs(self.home)
        os.makedirs(outputs)
        self.port = free_port()
        with open(os.path.join(self.home, "settings.json"), "w") as f:
            json.dump({"port": self.port, "outputs": outputs}, f)
        env = dict(os.environ, BRINDLECAST_HOME=self.home, BRINDLECAST_WORKER="1", BRINDLECAST_QUIET="1",
                   BRINDLECAST_NO_BROWSER="1", BRINDLECAST_SITE="http://127.0.0.1:9")
        self.start = time.perf_counter()
        self.proc = subprocess.Popen([exe, "serve", "--no-browser"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def first_health(self):
        while not health_answers(self.port):
            if self.proc.poll() is not None:
                raise SystemExit(f"the server ended with {self.proc.returncode}")
            if time.perf_counter() - self.start > 10:
                raise SystemExit("the server did not answer within 10 s")
            time.sleep(0.0005)
        return time.perf_counter() - self.start

    def status(self, name):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    build = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("BUILD_DIR", "build-bench")
    if len(sys.argv) <= 2 and "BUILD_DIR" not in os.environ:
        subprocess.run(["bash", "scripts/build.sh", "-DBRINDLECAST_TESTS=OFF"], cwd=ROOT, check=True,
                       env=dict(os.environ, BUILD_TYPE="Release", BUILD_DIR=build), stdout=subprocess.DEVNULL)
    exe = os.path.join(ROOT, build, "app", "brindlecast")
    curl = shutil.which("curl")
    if not curl:
        raise SystemExit("curl is needed: apt-get install curl")

    ours, theirs = [], []
    started_in([exe, "--version"])  # the files in the page cache for both
    started_in([curl, "--version"])
    for _ in range(runs):
        ours.append(started_in([exe, "--version"]))
        theirs.append(started_in([curl, "--version"]))
    version, floor = statistics.median(ours), statistics.median(theirs)

    firsts = []
    with tempfile.TemporaryDirectory(prefix="brindlecast-start-") as tmp:
        for i in range(runs):
            server = Server(exe, os.path.join(tmp, f"s{i}"))
            try:
                firsts.append(server.first_health())
            finally:
                server.stop()
        server = Server(exe, os.path.join(tmp, "idle"))
        try:
            server.first_health()
            time.sleep(5)
            threads, rss_kib = server.status("Threads"), server.status("VmRSS")
        finally:
            server.stop()

    ratio = version / floor
    print(f"brindlecast --version: {version * 1000:.1f} ms   curl --version: {floor * 1000:.1f} ms   "
          f"ratio {ratio:.2f} (goal: at most 2)   medians of {runs}")
    print(f"serve, exec to first /api/health: {statistics.median(firsts) * 1000:.1f} ms (median of {runs})")
    print(f"idle server after 5 s: {threads} threads (goal: at most 24), {rss_kib / 1024:.1f} MB resident "
          f"(goal: under 25 MB)")
    print(f"RESULT start_version_ratio {ratio:.2f}")
    print(f"RESULT start_first_health_ms {statistics.median(firsts) * 1000:.1f}")
    print(f"RESULT idle_threads {threads}")
    print(f"RESULT idle_rss_mb {rss_kib / 1024:.1f}")


if __name__ == "__main__":
    main()
