"""Drawing processes: model-free frames drawn side by side in processes of their own.

A scene frame is a dozen objects' worth of short OpenCV calls and small matrices built in Python, so
frames drawn on threads mostly wait for their turn at the GIL. Drawing processes are started (fresh,
not forked: the worker has threads, OpenCV's pool and maybe a GPU context) when a render starts, so
that their start-up overlaps reading the picture; they get the frames' set-up once, pickled through
shared memory, and draw the frames asked of them into a shared ring of slots, from which the frames
are handed on in order. A drawing process (serve_drawing) takes commands on its input, one a line,
and answers one a line.

Starting them costs a render a quarter of a second before they draw (Python, numpy and OpenCV
loading), so one set is kept started between renders (spares): started ahead when a plate is made,
since the scene preview of the same moves follows it, and kept after a render that drew to the end.
"""

import mmap
import os
import pickle
import queue
import select
import subprocess
import sys
import threading
import time

import cv2
import numpy as np

from . import scene
from .encoding import quiet
from .log import log as worker_log

# A frame is asked of a process at most this many at a time: the next is waiting when it is done.
DRAW_AHEAD = 2
# Drawing processes when the machine has cores to spare: a few fill the encoder's look-ahead
# quickly; more would take the cores it then encodes on.
MOST_DRAWERS = 4
# A process that answers nothing this long while frames are asked of it has stopped.
DRAWER_SILENCE = 60.0
# Spare drawing processes that no render takes this long are ended: they hold memory.
SPARE_SECONDS = 300.0
# Spare processes still setting up are waited for this long (they start in about 0.3 s).
SETTLE_SECONDS = 5.0


def drawers_count():
    """How many drawing processes a render starts: none where they cannot run (no memfd), or where
    there would be only one (no better than two threads)."""
    if not hasattr(os, "memfd_create") or not sys.executable:
        return 0
    n = min(MOST_DRAWERS, (os.cpu_count() or 1) // 2)
    return n if n >= 2 else 0


class DrawingFailed(RuntimeError):
    pass


class _Starter:
    """The thread that starts every drawing process. A process is killed when the thread that started it
    ends (its parent-death signal goes with the thread), so they are started on one that lives as long
    as the worker: processes started for one render can then wait for the next."""

    def __init__(self):
        self._lock = threading.Lock()
        self._work = queue.SimpleQueue()
        self._thread = None

    def run(self, work):
        """work() on the starting thread; returns when it is done."""
        done = threading.Event()

        def job():
            try:
                work()
            finally:
                done.set()
        self.later(job)
        done.wait()

    def later(self, work):
        """work() on the starting thread, soon."""
        with self._lock:
            if self._thread is None:
                self._thread = threading.Thread(target=self._serve, name="drawers", daemon=True)
                self._thread.start()
        self._work.put(work)

    def _serve(self):
        while True:
            work = self._work.get()
            try:
                work()
            except Exception as why:  # the thread must go on: every drawing process is started here
                worker_log(f"worker: starting drawing processes failed ({why})")


_starter = _Starter()


class Drawers:
    """Drawing processes for one render or more: start() starts them, close() ends them, whatever state
    they are in."""

    def __init__(self, processes, log=None):
        self._log = log or worker_log
        self._want = processes
        self._procs = []
        self._view = self._slot = None
        self._waiting = {}  # answers each process owes
        self._started = threading.Event()
        self._ring = os.memfd_create("frames", os.MFD_CLOEXEC)
        try:
            self._state = os.memfd_create("set-up", os.MFD_CLOEXEC)
        except OSError:
            os.close(self._ring)
            raise

    def start(self):
        """Starts the processes (on the starting thread), unless they are started already."""
        if not self._started.is_set():
            _starter.run(self._start)

    def _start(self):
        self._how = _how_started()
        try:
            for _ in range(self._want):
                drawer = [self._how[0], "-c", _DRAWER, _HERE, str(self._ring), str(self._state)]
                command, how = quiet(drawer)
                p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     pass_fds=(self._ring, self._state), env=dict(self._how[1]), **how)
                self._procs.append(p)
                self._waiting[p] = 0
        except Exception as why:  # never raised to the render: its frames are drawn on threads instead
            self._log(f"worker: a drawing process could not start ({why})")
        finally:
            self._started.set()

    def fits(self, processes):
        """Whether these are the processes that a render starting processes now would start, all running."""
        return (self._started.is_set() and len(self._procs) == processes == self._want
                and self._how == _how_started() and all(p.poll() is None for p in self._procs))

    def running(self):
        return bool(self._procs) and all(p.poll() is None for p in self._procs)

    def idle(self):
        """Whether every process is running and has answered all it was told."""
        return self.running() and not any(self._waiting.values())

    def settle(self, seconds):
        """Waits up to seconds for the answers the processes owe (a render's frames may all have been drawn
        here before they answered their set-up); whether all came, none of them a failure."""
        deadline = time.monotonic() + seconds
        try:
            while any(self._waiting.values()):
                if time.monotonic() > deadline:
                    return False
                if any(words[0] not in (b"set", b"done") for _, words in self._answers(0.1)):
                    return False
        except DrawingFailed:
            return False
        return self.running()

    def rest(self):
        """Gives back the frames' memory while the processes wait for another render's set-up."""
        view, self._view, self._slot = self._view, None, None
        if view is not None:
            view.close()
        os.ftruncate(self._ring, 0)
        os.ftruncate(self._state, 0)

    # Frames drawn here while the processes start (when the set-up is ready before they are).
    draw_here = True

    def frames(self, maker, set_up, n, shape, cancelled, fallback, here):
        """Frames 0 .. n - 1 of shape (h, w, 3), each a fresh array: frame i is maker(*set_up)(i), drawn in
        the processes (maker is a module's function, which they import by its name).

        Until the first process has set up, the frames are here(i), drawn on this thread one at a time:
        the set-up is often ready before the processes are. Processes that cannot start or set up give
        way to fallback(start) (frames start .. n - 1 drawn here); once one has set up, a failure fails
        the frames. A cancel is asked for before each frame, and while waiting for one.
        """
        handed = 0
        try:
            self._set_up(maker, set_up, n, shape, cancelled)
            ready = []
            since = time.monotonic()
            while not ready and handed < n:
                for p, words in self._answers(0 if self.draw_here else 0.1):
                    if words[0] != b"set":
                        raise DrawingFailed(b" ".join(words).decode("utf-8", "replace"))
                    ready.append(p)
                if cancelled():
                    raise InterruptedError("cancelled")
                if time.monotonic() - since > DRAWER_SILENCE:
                    raise DrawingFailed("none answered")
                if self.draw_here and not ready:
                    frame = here(handed)
                    handed += 1
                    yield frame
        except DrawingFailed as why:
            self._log(f"worker: drawing on threads, as the drawing processes could not start ({why})")
            self.close()
            yield from fallback(handed)
            return
        if handed < n:
            yield from self._draw(ready, handed, n, shape, cancelled)

    def _set_up(self, maker, set_up, n, shape, cancelled):
        """Hands the set-up to the processes, which answer when they have read it."""
        while not self._started.wait(0.05):
            if cancelled():
                raise InterruptedError("cancelled")
        if not self._procs:
            raise DrawingFailed("there are none")
        state = pickle.dumps((maker, set_up), protocol=pickle.HIGHEST_PROTOCOL)
        h, w = shape[:2]
        self._slots = min(n, DRAW_AHEAD * len(self._procs) + 2)
        try:
            self.rest()  # the last render's, when these are spares
            os.ftruncate(self._state, len(state))
            os.pwrite(self._state, state, 0)
            os.ftruncate(self._ring, self._slots * h * w * 3)
            self._view = mmap.mmap(self._ring, self._slots * h * w * 3)
        except (OSError, BufferError) as e:  # no room in memory, or the last frames still in use
            raise DrawingFailed(str(e)) from None
        self._slot = np.ndarray((self._slots, h, w, 3), np.uint8, self._view)
        self._lines = {p.stdout.fileno(): b"" for p in self._procs}
        for p in self._procs:
            self._tell(p, f"set {len(state)} {self._slots} {h} {w}")

    def _draw(self, ready, start, n, shape, cancelled):
        """Frames start .. n - 1 from the processes; ready are those set up, in the order they answered."""
        asked = {p: [] for p in self._procs}  # the frames each process is drawing, in order
        done = set()
        given = handed = start
        heard = time.monotonic()
        while handed < n:
            if cancelled():
                raise InterruptedError("cancelled")
            for p in ready:
                while len(asked[p]) < DRAW_AHEAD and given < n and given < handed + self._slots:
                    self._tell(p, f"draw {given} {given % self._slots}")
                    asked[p].append(given)
                    given += 1
            if handed in done:
                done.discard(handed)
                frame = np.array(self._slot[handed % self._slots])
                handed += 1
                yield frame
                continue
            answers = self._answers(0.1)
            if answers:
                heard = time.monotonic()
            elif time.monotonic() - heard > DRAWER_SILENCE:
                raise DrawingFailed("a drawing process stopped answering")
            for p, words in answers:
                if words[0] == b"set":
                    ready.append(p)
                elif words[0] == b"done" and len(words) == 2 and asked[p] and int(words[1]) == asked[p][0]:
                    done.add(asked[p].pop(0))
                else:
                    why = b" ".join(words[1:] or words).decode("utf-8", "replace")
                    raise DrawingFailed("drawing a frame failed: " + why)

    def _tell(self, p, line):
        try:
            p.stdin.write(line.encode("ascii") + b"\n")
            p.stdin.flush()
        except OSError:
            raise DrawingFailed(self._ended(p)) from None
        self._waiting[p] += 1

    def _answers(self, timeout):
        """(process, words of its line) for every line answered within timeout."""
        by_fd = {p.stdout.fileno(): p for p in self._procs}
        readable, _, _ = select.select(list(by_fd), [], [], timeout)
        out = []
        for fd in readable:
            p = by_fd[fd]
            chunk = os.read(fd, 65536)
            if not chunk:
                raise DrawingFailed(self._ended(p))
            lines = (self._lines[fd] + chunk).split(b"\n")
            self._lines[fd] = lines.pop()
            heard = [(p, line.split()) for line in lines if line.strip()]
            self._waiting[p] -= len(heard)
            out += heard
        return out

    def _ended(self, p):
        try:
            code = p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            return "a drawing process stopped answering"
        if code < 0:
            return f"a drawing process was ended by signal {-code}"
        return f"a drawing process ended with exit code {code}"

    def close(self):
        self._started.set()
        for p in self._procs:
            if p.poll() is None:
                p.kill()
        for p in self._procs:
            p.wait()
            for f in (p.stdin, p.stdout):
                try:
                    f.close()
                except OSError:
                    pass
        self._procs = []
        view, self._view, self._slot = self._view, None, None
        if view is not None:
            view.close()
        for fd in (self._ring, self._state):
            if fd is not None:
                os.close(fd)
        self._ring = self._state = None


def _how_started():
    """The Python and the environment that drawing processes are started with now. One thread of numpy's
    BLAS each: its matrices are 3 x 3, and the BLAS otherwise starts a thread a core that spins at
    start-up, taking about a core-second a process from the encoder."""
    return sys.executable, tuple(sorted({**os.environ, "OPENBLAS_NUM_THREADS": "1"}.items()))


class Spares:
    """One set of drawing processes kept started for the next render: made ahead by warm(), or kept
    from a render that drew to the end. A render takes it when it would start the very same processes;
    one that no render takes within SPARE_SECONDS is ended."""

    def __init__(self):
        self._lock = threading.Lock()
        self._idle = None
        self._timer = None

    def warm(self):
        """Has a set started soon, unless one is kept; returns at once."""
        _starter.later(self._warm)

    def _warm(self):
        n = drawers_count()
        with self._lock:
            if n == 0 or (self._idle is not None and self._idle.fits(n)):
                return
        try:
            made = Drawers(n)
        except OSError:
            return  # no shared memory: renders draw on threads
        made._start()  # this is the starting thread
        self.keep(made)

    def keep(self, drawers):
        """Keeps a render's processes for the next, unless one has ended; they may still owe answers."""
        if not drawers.running():
            drawers.close()
            return
        if drawers.idle():  # else they may still be reading the set-up: it is left until they answer
            try:
                drawers.rest()
            except (BufferError, OSError):  # a frame still looks into the ring, or it cannot shrink
                drawers.close()
                return
        with self._lock:
            old, self._idle = self._idle, drawers
            self._set_timer()
        if old is not None:
            old.close()

    def take(self, processes):
        """The kept set if it has these many processes started as they would be now; else None."""
        with self._lock:
            kept, self._idle = self._idle, None
            self._set_timer()
        # Answers still owed are waited for: a new set-up must not be written while one is read.
        if kept is not None and not (kept.fits(processes) and kept.settle(SETTLE_SECONDS)):
            kept.close()
            kept = None
        return kept

    def close(self):
        """Ends the kept set."""
        with self._lock:
            kept, self._idle = self._idle, None
            self._set_timer()
        if kept is not None:
            kept.close()

    def _set_timer(self):
        if self._timer is not None:
            self._timer.cancel()
        self._timer = None
        if self._idle is not None:
            self._timer = threading.Timer(SPARE_SECONDS, self._expire, (self._idle,))
            self._timer.daemon = True
            self._timer.start()

    def _expire(self, kept):
        with self._lock:
            if self._idle is not kept:
                return
            self._idle = None
            self._timer = None
        kept.close()


spares = Spares()


# The folder that holds this package, and the drawing process's program.
_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_DRAWER = (f"import sys; sys.path.insert(0, sys.argv[1]); import {__name__} as drawing; "
           "drawing.serve_drawing(int(sys.argv[2]), int(sys.argv[3]))")


def serve_drawing(ring, state):
    """The drawing process: 'set LENGTH SLOTS H W' reads the set-up, 'draw I SLOT' draws frame I into the
    slot; each is answered with a line ('set', 'done I', or 'fail WHY'). It ends with its input."""
    # Frames are drawn side by side in processes: OpenCV's own threads would only take turns with them.
    cv2.setNumThreads(1)
    scene.filter_shifts_match()  # what the scene's set-up asks first, found out while the worker sets up
    out = sys.stdout.buffer
    make = slots = view = None
    for line in sys.stdin.buffer:
        words = line.split()
        try:
            if words[0] == b"set":
                length, count, h, w = (int(v) for v in words[1:])
                with mmap.mmap(state, length, access=mmap.ACCESS_READ) as m:
                    maker, set_up = pickle.loads(m)
                if view is not None:
                    slots = None
                    view.close()
                view = mmap.mmap(ring, count * h * w * 3)
                slots = np.ndarray((count, h, w, 3), np.uint8, view)
                make = maker(*set_up)
                answer = b"set"
            elif words[0] == b"draw":
                i, slot = int(words[1]), int(words[2])
                frame = make(i)
                if frame.shape != slots.shape[1:] or frame.dtype != np.uint8:
                    raise ValueError(f"frame {i} is {frame.shape} {frame.dtype}, not {slots.shape[1:]} uint8")
                slots[slot] = frame
                answer = b"done " + words[1]
            else:
                raise ValueError(f"unknown command {words[0]!r}")
        except Exception as e:  # told to the render, which fails with it
            answer = b"fail " + f"{type(e).__name__}: {e}".replace("\n", " ").encode("utf-8", "replace")
        out.write(answer + b"\n")
        out.flush()
