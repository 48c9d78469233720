"""The MP4 writer: frames streamed into ffmpeg, and the frame sizes that players take."""

import ctypes
import functools
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid
from fractions import Fraction

import numpy as np

# H.264 level 5.2's largest frame in 16x16 macroblocks (4096x2304, for one):
# players refuse bigger movies, and the encoder's memory grows with the frame.
MAX_MACROBLOCKS = 36_864
BIG_FRAME = 8_160  # 1920x1080's macroblocks


def macroblocks(w, h):
    w, h = w - w % 2, h - h % 2
    return -(-w // 16) * -(-h // 16)


def level_size(w, h):
    """The largest size of w x h's shape whose movie frame stays within MAX_MACROBLOCKS; itself when it does."""
    if macroblocks(w, h) <= MAX_MACROBLOCKS:
        return w, h
    f = math.sqrt(MAX_MACROBLOCKS * 256 / (w * h))
    while True:
        sw, sh = max(2, int(w * f)), max(2, int(h * f))
        if macroblocks(sw, sh) <= MAX_MACROBLOCKS:
            return sw, sh
        f *= 0.999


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
    few = ["-threads", "2", "-rc-lookahead", "2", "-bf", "1"] if macroblocks(width, height) > BIG_FRAME else []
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


def quiet(command):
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
            command, how = quiet(encoder_command(w, h, fps, part))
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
