"""Motion without a neural network: the quick move and stretch of a selection,
the fill behind a moved thing, the masks on the wire and the MP4 writer."""

import base64
import ctypes
import functools
import io
import math
import mmap
import os
import pickle
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

import cv2
import numpy as np
from PIL import Image

# gait -> (steps per second, bob height as a share of the moving thing's height)
GAITS = {
    "still": (0.0, 0.0),
    "glide": (0.0, 0.0),
    "walk": (1.8, 0.015),
    "jog": (2.6, 0.03),
    "run": (3.2, 0.05),
}

MANNERS = {
    "walk": "walking",
    "jog": "jogging",
    "run": "running",
    "glide": "gliding smoothly",
    "still": "standing still",
}


# Threads for work split into independent pieces (fills, frames): a few, as the encoder needs the rest.
_THREADS = max(1, min(4, (os.cpu_count() or 1) // 2))
# Before the first frame the encoder has nothing to do: set-up work may take every core.
SET_UP_THREADS = max(1, min(8, os.cpu_count() or 1))


def _never():
    return False


def _nothing(_fraction):
    pass


def _stop_if(cancelled):
    if cancelled():
        raise InterruptedError("cancelled")


def decode_mask(text, shape):
    """The mask text as an H x W boolean mask, or None when there is no text."""
    if not text:
        return None
    comma = text.find(",", 0, 100)
    if comma >= 0:
        text = text[comma + 1:]
    with Image.open(io.BytesIO(base64.b64decode(text))) as picture:
        grey = picture.convert("L")
    h, w = shape[0], shape[1]
    if grey.size != (w, h):
        grey = grey.resize((w, h), Image.NEAREST)
    return np.asarray(grey) > 127


def encode_mask(mask):
    buf = io.BytesIO()
    Image.fromarray(mask.astype(np.uint8) * 255).save(buf, "PNG", optimize=True)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def ease(t):
    return t * t * (3 - 2 * t)


def resample_path(path, n, smooth=True):
    """One (x, y) per frame, evenly spaced by distance along the path."""
    pts = np.asarray(path, dtype=np.float64).reshape(-1, 2)
    steps = np.hypot(*np.diff(pts, axis=0).T) if len(pts) > 1 else np.zeros(0)
    total = float(steps.sum())
    if len(pts) < 2 or total <= 1e-9:
        return np.repeat(pts[:1], n, axis=0)
    s = np.concatenate([[0.0], np.cumsum(steps)])
    # linspace gives [0] for a single frame, where i / (n - 1) would divide by zero
    t = np.linspace(0.0, 1.0, n)
    if smooth:
        t = ease(t)
    want = t * total
    return np.stack([np.interp(want, s, pts[:, 0]), np.interp(want, s, pts[:, 1])], axis=1)


def bob(gait, seconds, height):
    rate, share = GAITS.get(gait, (0.0, 0.0))
    return -abs(math.sin(math.pi * rate * seconds)) * share * height


def _apart(hole, reach):
    """The hole's parts that lie more than 2 * reach pixels apart, each as (box, its own pixels in the box)."""
    near = cv2.dilate(hole, np.ones((2 * reach + 1, 2 * reach + 1), np.uint8))
    count, labels, stats, _ = cv2.connectedComponentsWithStats(near, connectivity=8)
    h, w = hole.shape
    parts = []
    for k in range(1, count):
        x, y, bw, bh = stats[k, :4]
        x0, y0 = max(0, x - reach), max(0, y - reach)
        x1, y1 = min(w, x + bw + reach), min(h, y + bh + reach)
        own = (labels[y0:y1, x0:x1] == k) & (hole[y0:y1, x0:x1] > 0)
        parts.append(((x0, y0, x1, y1), own))
    return parts


def inpaint(img, hole, radius=7):
    """cv2.inpaint (Telea) of the hole, the same pixels, with far-apart parts painted side by side.

    The fast march paints each pixel from what lies within radius + 1 of it and marches over
    the ring within radius of the hole, so parts further apart than twice that reach do not
    see each other: each is painted in its own cut with that margin, on threads of their own
    (OpenCV lets go of the GIL), and only its own pixels are put back.
    """
    reach = radius + 3
    parts = _apart(hole, reach)
    if len(parts) <= 1:
        return cv2.inpaint(img, hole, radius, cv2.INPAINT_TELEA)

    def paint(part):
        (x0, y0, x1, y1), own = part
        return cv2.inpaint(img[y0:y1, x0:x1], own.astype(np.uint8), radius, cv2.INPAINT_TELEA)

    out = img.copy()
    with ThreadPoolExecutor(min(len(parts), SET_UP_THREADS)) as pool:
        for ((x0, y0, x1, y1), own), painted in zip(parts, pool.map(paint, parts)):
            out[y0:y1, x0:x1][own] = painted[own]
    return out


def fill_behind(img, mask):
    h, w = mask.shape
    grow = max(3, int(0.01 * max(h, w)))
    hole = cv2.dilate(mask.astype(np.uint8) * 255, np.ones((grow, grow), np.uint8))
    if max(h, w) <= 1024:
        return inpaint(img, hole)
    # Inpainting cost grows fast with size: paint at half size, put back only the hole.
    small = cv2.resize(img, None, fx=0.5, fy=0.5, interpolation=cv2.INTER_AREA)
    small_hole = cv2.resize(hole, (small.shape[1], small.shape[0]), interpolation=cv2.INTER_NEAREST)
    painted = inpaint(small, small_hole)
    painted = cv2.resize(painted, (w, h), interpolation=cv2.INTER_LINEAR)
    out = img.copy()
    inside = hole > 0
    out[inside] = painted[inside]
    return out


def soft(mask, px=2):
    k = 2 * px + 1
    return cv2.GaussianBlur(mask.astype(np.float32), (k, k), 0)


def _blend(back, picture, alpha):
    """back * (1 - alpha) + picture * alpha in float32, clipped, cut to 8 bits; picture is used up."""
    # The very float operations of that expression, each rounded the same, but in place and on an
    # alpha spread over the three channels: broadcasting it pixel by pixel is several times slower.
    a = cv2.merge((alpha, alpha, alpha))
    out = np.empty(back.shape, np.float32)
    np.subtract(1.0, a, out=out)
    out *= back
    picture *= a
    out += picture
    np.minimum(out, 255, out=out)
    np.maximum(out, 0, out=out)
    return out.astype(np.uint8)


def _support(alpha):
    """The box (x0, y0, x1, y1), ends exclusive, of the alpha's non-zero pixels."""
    ys = np.flatnonzero(alpha.any(axis=1))
    xs = np.flatnonzero(alpha.any(axis=0))
    return xs[0], ys[0], xs[-1] + 1, ys[-1] + 1


def frame_threads(w, h):
    """Threads to draw w x h frames on: two keep well ahead of the encoder, and more would only
    take its cores on a busy machine; past 1080p one, as the encoder is slow there anyway and
    every frame held ahead is big."""
    return 1 if _macroblocks(w, h) > BIG_FRAME else min(2, _THREADS)


def in_order(make, n, cancelled, threads=None):
    """make(0) .. make(n - 1), in that order, made on a few threads at most a few ahead.

    OpenCV and numpy let go of the GIL, so frames drawn side by side overlap; at most threads + 1
    are held at once. A cancel is asked for before each frame is handed on, as one at a time would.
    """
    threads = min(2, _THREADS) if threads is None else threads
    if threads <= 1:
        for i in range(n):
            _stop_if(cancelled)
            yield make(i)
        return
    pool = ThreadPoolExecutor(threads, thread_name_prefix="frame")
    started = deque()
    asked = 0
    try:
        for _ in range(n):
            _stop_if(cancelled)
            while asked < n and len(started) <= threads:
                started.append(pool.submit(make, asked))
                asked += 1
            yield started.popleft().result()
    finally:
        for job in started:
            job.cancel()
        pool.shutdown(wait=True)


def _beside(fill, rest, shape):
    """fill() and rest(): the fill (OpenCV, without the GIL) on a thread beside the rest, unless the
    picture is past 1080p, where the two's temporaries at once would add up to too much memory."""
    if _macroblocks(shape[1], shape[0]) > BIG_FRAME:
        filled = fill()
        return filled, rest()
    with ThreadPoolExecutor(1) as pool:
        filled = pool.submit(fill)
        others = rest()
        return filled.result(), others


def move_frames(img, mask, path, frames, fps, gait="walk", cancelled=_never, progress=_nothing):
    """The frames of the selection travelling along the path, drawn a few at a time (see in_order)."""
    if mask is None or not mask.any():
        raise ValueError("the selection is empty")

    def draw():
        # Set up where the first frame is asked for, so that a writer can start its encoder meanwhile.
        def rest():
            rows = np.flatnonzero(mask.any(axis=1))
            return rows[-1] - rows[0] + 1, soft(mask), img.astype(np.float32), resample_path(path, frames)

        back, (height, alpha, layer, pos) = _beside(lambda: fill_behind(img, mask), rest, img.shape)
        start = pos[0]
        h, w = mask.shape
        sx0, sy0, sx1, sy1 = _support(alpha)

        def frame_at(i):
            dx, dy = pos[i] - start
            dy += bob(gait, i / fps, height)
            frame = back.copy()
            # Outside the shifted alpha's box the blend gives the back unchanged,
            # so only that box is warped and blended.
            x0 = max(0, math.floor(sx0 + dx))
            y0 = max(0, math.floor(sy0 + dy))
            x1 = min(w, math.ceil(sx1 + dx) + 1)
            y1 = min(h, math.ceil(sy1 + dy) + 1)
            if x0 < x1 and y0 < y1:
                shift = np.float32([[1, 0, dx - x0], [0, 1, dy - y0]])
                size = (x1 - x0, y1 - y0)
                moved = cv2.warpAffine(layer, shift, size, flags=cv2.INTER_LINEAR,
                                       borderMode=cv2.BORDER_CONSTANT, borderValue=0)
                a = cv2.warpAffine(alpha, shift, size, flags=cv2.INTER_LINEAR,
                                   borderMode=cv2.BORDER_CONSTANT, borderValue=0)
                frame[y0:y1, x0:x1] = _blend(back[y0:y1, x0:x1], moved, a)
            return frame

        for i, frame in enumerate(in_order(frame_at, frames, cancelled, frame_threads(w, h))):
            yield frame
            progress((i + 1) / frames)

    return draw()


def pin_point(part, parent, grab):
    """Where the part is attached: the border with the rest of its parent, else its far end."""
    if parent is not None:
        rest = parent & ~part
        if rest.any():
            square = np.ones((5, 5), np.uint8)
            border = (cv2.dilate(part.astype(np.uint8), square) > 0) & \
                     (cv2.dilate(rest.astype(np.uint8), square) > 0)
            if border.any():
                ys, xs = np.nonzero(border)
                return float(xs.mean()), float(ys.mean())
    ys, xs = np.nonzero(part)
    cx, cy = float(xs.mean()), float(ys.mean())
    vx, vy = cx - grab[0], cy - grab[1]
    length = math.hypot(vx, vy)
    if length < 1e-6:
        return cx, cy
    reach = (xs - cx) * (vx / length) + (ys - cy) * (vy / length)
    j = int(np.argmax(reach))
    return float(xs[j]), float(ys[j])


def stretch_axis(pin, grab):
    ax, ay = grab[0] - pin[0], grab[1] - pin[1]
    length = math.hypot(ax, ay)
    if length >= 1:
        return (ax / length, ay / length), length
    return (0.0, -1.0), 1.0


_T = np.linspace(0.0, 1.0, 1024)
_E = ease(_T)


def stretch_map(shape, pin, grab, d):
    """Source coordinates of every output pixel when the grab point is pulled by d."""
    h, w = shape[0], shape[1]
    (ux, uy), length = stretch_axis(pin, grab)
    dx, dy = float(d[0]), float(d[1])
    k = (dx * ux + dy * uy) / length
    if k < -0.6:
        # Past this the squeeze would fold over itself; the sideways pull stays.
        dx += (-0.6 - k) * length * ux
        dy += (-0.6 - k) * length * uy
        k = -0.6
    g = _T + k * _E
    xs = np.arange(w, dtype=np.float32)[None, :]
    ys = np.arange(h, dtype=np.float32)[:, None]
    tau = ((xs - pin[0]) * ux + (ys - pin[1]) * uy) / length
    e = np.interp(tau, g, _E).astype(np.float32)
    return (xs - e * dx).astype(np.float32), (ys - e * dy).astype(np.float32)


def stretch_frames(img, part, parent, path, frames, fps, cancelled=_never, progress=_nothing):
    """The frames of the part stretching toward the drag, drawn a few at a time (see in_order)."""
    if part is None or not part.any():
        raise ValueError("the selection is empty")

    def draw():
        # Set up where the first frame is asked for, as in move_frames.
        def rest():
            pos = resample_path(path, frames)
            return pos, pin_point(part, parent, pos[0]), soft(part), img.astype(np.float32)

        back, (pos, pin, alpha, picture) = _beside(lambda: fill_behind(img, part), rest, img.shape)
        grab = pos[0]

        def frame_at(i):
            mx, my = stretch_map(img.shape, pin, grab, pos[i] - grab)
            warped = cv2.remap(picture, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
            a = cv2.remap(alpha, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
            return _blend(back, warped, a)

        threads = frame_threads(img.shape[1], img.shape[0])
        for i, frame in enumerate(in_order(frame_at, frames, cancelled, threads)):
            yield frame
            progress((i + 1) / frames)

    return draw()


# H.264 level 5.2's largest frame in 16x16 macroblocks (4096x2304, for one):
# players refuse bigger movies, and the encoder's memory grows with the frame.
MAX_MACROBLOCKS = 36_864
BIG_FRAME = 8_160  # 1920x1080's macroblocks


def _macroblocks(w, h):
    w, h = w - w % 2, h - h % 2
    return -(-w // 16) * -(-h // 16)


def level_size(w, h):
    """The largest size of w x h's shape whose movie frame stays within MAX_MACROBLOCKS; itself when it does."""
    if _macroblocks(w, h) <= MAX_MACROBLOCKS:
        return w, h
    f = math.sqrt(MAX_MACROBLOCKS * 256 / (w * h))
    while True:
        sw, sh = max(2, int(w * f)), max(2, int(h * f))
        if _macroblocks(sw, sh) <= MAX_MACROBLOCKS:
            return sw, sh
        f *= 0.999


def working_picture(img, path):
    """The picture made small enough for a movie frame, and the path's points with it."""
    h, w = img.shape[:2]
    sw, sh = level_size(w, h)
    if (sw, sh) == (w, h):
        return img, path
    small = cv2.resize(img, (sw, sh), interpolation=cv2.INTER_AREA)
    fx, fy = sw / w, sh / h
    return small, [[float(p[0]) * fx, float(p[1]) * fy] for p in path]


def even(img):
    h, w = img.shape[:2]
    return img[:h - h % 2, :w - w % 2]


def encoder_command(width, height, fps, path):
    """ffmpeg reading raw RGB frames on its input and writing a browser-ready H.264 MP4."""
    import imageio_ffmpeg

    # ffmpeg takes the rate as an exact fraction, so 120 frames in 7 s last 7 s.
    rate = Fraction(fps).limit_denominator(100000)
    # The encoder holds a few dozen frames (its threads and look-ahead); past
    # 1080p that would be gigabytes, so big frames get fewer of both.
    few = ["-threads", "2", "-rc-lookahead", "2", "-bf", "1"] if _macroblocks(width, height) > BIG_FRAME else []
    return [
        imageio_ffmpeg.get_ffmpeg_exe(), "-y",
        "-f", "rawvideo", "-vcodec", "rawvideo", "-s", f"{width}x{height}",
        "-pix_fmt", "rgb24", "-r", f"{rate.numerator}/{rate.denominator}",
        "-i", "-", "-an",
        # quality 8 of 10 on imageio's scale
        "-vcodec", "libx264", "-pix_fmt", "yuv420p", "-crf", "10", *few,
        "-v", "warning", "-movflags", "+faststart", "-f", "mp4", path,
    ]


def _die_with_parent(parent, prctl):
    def setup():
        # Killed when the worker is, so that it stops writing its temporary movie.
        prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the worker ended before the line above
            os._exit(1)
    return setup


_PR_SET_PDEATHSIG = 1
_PRCTL = None
if sys.platform.startswith("linux"):
    try:
        # Looked up now: the child of a fork must not import or load anything.
        _PRCTL = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        _PRCTL = None


@functools.lru_cache(maxsize=1)
def _setpriv():
    """setpriv, when it can give a program the parent-death signal: a child started through it runs no
    Python between fork and exec, so it is started without copying the worker's memory map (a fork of
    a big worker takes tens of milliseconds, holding the GIL)."""
    found = shutil.which("setpriv") if sys.platform.startswith("linux") else None
    if found is None:
        return None
    try:
        tried = subprocess.run([found, "--pdeathsig", "KILL", "--", "true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return found if tried.returncode == 0 else None


def _quiet(command):
    """The command and the Popen arguments that start it without a window, killed when the worker dies."""
    if os.name == "nt":
        return command, {"creationflags": subprocess.CREATE_NO_WINDOW}
    if _setpriv() is not None:
        return [_setpriv(), "--pdeathsig", "KILL", "--", *command], {}
    if _PRCTL is not None:
        return command, {"preexec_fn": _die_with_parent(os.getpid(), _PRCTL)}
    return command, {}


PIPE_BYTES = 1 << 20


def _widen(pipe):
    """Lets the pipe to the encoder hold a megabyte (the most a user may ask for), where it can: a frame
    then goes in in a few writes rather than dozens, each of which must win the GIL back from the threads
    that draw while the encoder takes its frames. Nothing of the movie changes."""
    try:
        import fcntl

        fcntl.fcntl(pipe.fileno(), fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    except (ImportError, AttributeError, OSError):
        pass  # not Linux, or past the user's pipe allowance: the usual size


def write_mp4(frames, fps, path, size=None):
    """Streams the frames into the encoder. The movie appears under its name only
    when it is whole; a failure or a cancel leaves no file behind. Given the frames'
    (width, height), the encoder starts at once rather than at the first frame."""
    folder, name = os.path.split(os.path.abspath(path))
    part = os.path.join(folder, f".{name}.{uuid.uuid4().hex[:12]}.part")
    proc = None
    with tempfile.TemporaryFile() as errors:

        def start(w, h):
            command, how = _quiet(encoder_command(w, h, fps, part))
            proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors, **how)
            _widen(proc.stdin)
            return proc

        try:
            broken = taken = False
            if size is not None:
                w, h = size[0] - size[0] % 2, size[1] - size[1] % 2
                size = (h, w, 3)
                proc = start(w, h)
            for frame in frames:
                taken = True
                frame = np.ascontiguousarray(even(frame), dtype=np.uint8)
                if size is None:
                    size = frame.shape
                    proc = start(size[1], size[0])
                if frame.shape != size:
                    raise ValueError(f"a frame of {frame.shape[1]}x{frame.shape[0]} "
                                     f"in a movie of {size[1]}x{size[0]}")
                try:
                    proc.stdin.write(frame)
                except BrokenPipeError:
                    broken = True
                    break
            if not taken:
                raise ValueError("there are no frames to write")
            try:
                proc.stdin.close()
            except BrokenPipeError:
                broken = True
            if proc.wait() != 0 or broken:
                errors.seek(0)
                lines = errors.read().decode("utf-8", "replace").strip().splitlines()
                why = lines[-1] if lines else f"exit code {proc.returncode}"
                raise RuntimeError("the video encoder failed: " + why)
            os.replace(part, path)
        except BaseException:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            close = getattr(frames, "close", None)
            if close is not None:  # frames made on a thread of their own are stopped
                close()
            try:
                os.remove(part)
            except FileNotFoundError:
                pass
            raise


# ---- drawing processes
#
# A scene frame is a dozen objects' worth of short OpenCV calls and small matrices built in Python, so
# frames drawn on threads mostly wait for their turn at the GIL. Drawing processes are started (fresh,
# not forked: the worker has threads, OpenCV's pool and maybe a GPU context) when a render starts, so
# that their start-up overlaps reading the picture; they get the frames' set-up once, pickled through
# shared memory, and draw the frames asked of them into a shared ring of slots, from which the frames
# are handed on in order. A drawing process (serve_drawing) takes commands on its input, one a line,
# and answers one a line.

# A frame is asked of a process at most this many at a time: the next is waiting when it is done.
DRAW_AHEAD = 2
# Drawing processes when the machine has cores to spare: a few fill the encoder's look-ahead
# quickly; more would take the cores it then encodes on.
MOST_DRAWERS = 4
# A process that answers nothing this long while frames are asked of it has stopped.
DRAWER_SILENCE = 60.0


def drawers_count():
    """How many drawing processes a render starts: none where they cannot run (no memfd), or where
    there would be only one (no better than two threads)."""
    if not hasattr(os, "memfd_create") or not sys.executable:
        return 0
    n = min(MOST_DRAWERS, (os.cpu_count() or 1) // 2)
    return n if n >= 2 else 0


class DrawingFailed(RuntimeError):
    pass


class Drawers:
    """Drawing processes for one render: start() starts them, close() ends them, whatever state they are in."""

    def __init__(self, processes, log=None):
        self._log = log or (lambda message: print(message, file=sys.stderr, flush=True))
        self._want = processes
        self._procs = []
        self._view = self._slot = None
        self._started = threading.Event()
        self._ring = os.memfd_create("frames", os.MFD_CLOEXEC)
        try:
            self._state = os.memfd_create("set-up", os.MFD_CLOEXEC)
        except OSError:
            os.close(self._ring)
            raise

    def start(self):
        """Starts the processes. They are killed when the thread that starts them ends (the parent-death
        signal goes with the thread), so the thread must outlive the render: close() before it ends."""
        try:
            for _ in range(self._want):
                drawer = [sys.executable, "-c", _DRAWER, _HERE, str(self._ring), str(self._state)]
                command, how = _quiet(drawer)
                self._procs.append(subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                    pass_fds=(self._ring, self._state), **how))
        except Exception as why:  # never raised to the render: its frames are drawn on threads instead
            self._log(f"worker: a drawing process could not start ({why})")
        finally:
            self._started.set()

    def frames(self, maker, set_up, n, shape, cancelled, fallback):
        """Frames 0 .. n - 1 of shape (h, w, 3), each a fresh array: frame i is maker(*set_up)(i), drawn in
        the processes (maker is a module's function, which they import by its name).

        Processes that cannot start or set up give way to fallback() (the frames drawn here), as long
        as no frame has been handed on; after that a failure fails the frames. A cancel is asked for
        before each frame, and while waiting for one.
        """
        try:
            ready = self._set_up(maker, set_up, n, shape, cancelled)
        except DrawingFailed as why:
            self._log(f"worker: drawing on threads, as the drawing processes could not start ({why})")
            self.close()
            yield from fallback()
            return
        yield from self._draw(ready, n, shape, cancelled)

    def _set_up(self, maker, set_up, n, shape, cancelled):
        while not self._started.wait(0.05):
            if cancelled():
                raise InterruptedError("cancelled")
        if not self._procs:
            raise DrawingFailed("there are none")
        state = pickle.dumps((maker, set_up), protocol=pickle.HIGHEST_PROTOCOL)
        h, w = shape[:2]
        self._slots = min(n, DRAW_AHEAD * len(self._procs) + 2)
        try:
            os.ftruncate(self._state, len(state))
            os.pwrite(self._state, state, 0)
            os.ftruncate(self._ring, self._slots * h * w * 3)
            self._view = mmap.mmap(self._ring, self._slots * h * w * 3)
        except OSError as e:  # no room in memory
            raise DrawingFailed(str(e)) from None
        self._slot = np.ndarray((self._slots, h, w, 3), np.uint8, self._view)
        self._lines = {p.stdout.fileno(): b"" for p in self._procs}
        for p in self._procs:
            self._tell(p, f"set {len(state)} {self._slots} {h} {w}")
        # Those that are set up, in the order they answered; the first must answer before a frame is
        # promised to come from them.
        ready = []
        since = time.monotonic()
        while not ready:
            if cancelled():
                raise InterruptedError("cancelled")
            if time.monotonic() - since > DRAWER_SILENCE:
                raise DrawingFailed("none answered")
            for p, words in self._answers(0.1):
                if words[0] != b"set":
                    raise DrawingFailed(b" ".join(words).decode("utf-8", "replace"))
                ready.append(p)
        return ready

    def _draw(self, ready, n, shape, cancelled):
        asked = {p: [] for p in self._procs}  # the frames each process is drawing, in order
        done = set()
        given = handed = 0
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
            out += [(p, line.split()) for line in lines if line.strip()]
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


_HERE = os.path.dirname(os.path.abspath(__file__))
_DRAWER = ("import sys; sys.path.insert(0, sys.argv[1]); import motion; "
           "motion.serve_drawing(int(sys.argv[2]), int(sys.argv[3]))")


def serve_drawing(ring, state):
    """The drawing process: 'set LENGTH SLOTS H W' reads the set-up, 'draw I SLOT' draws frame I into the
    slot; each is answered with a line ('set', 'done I', or 'fail WHY'). It ends with its input."""
    import scene

    # Frames are drawn side by side in processes: OpenCV's own threads would only take turns with them.
    cv2.setNumThreads(1)
    scene._filter_shifts_match()  # what the scene's set-up asks first, found out while the worker sets up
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


def describe(path, gait):
    """A few words on how and which way the thing moves, for a video model's prompt."""
    dx = path[-1][0] - path[0][0]
    dy = path[-1][1] - path[0][1]
    ways = []
    if abs(dx) > 0.25 * abs(dy):
        ways.append("to the right" if dx > 0 else "to the left")
    if abs(dy) > 0.25 * abs(dx):
        ways.append("toward the camera" if dy > 0 else "away from the camera")
    manner = MANNERS.get(gait, "moving")
    if ways and gait != "still":
        return manner + " " + " and ".join(ways)
    return manner
