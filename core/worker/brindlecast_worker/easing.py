"""The easings: how far along a move is at each moment, from 0 at its start to 1 at its end."""


def smooth(t):
    """Slow at both ends; t may be a number or an array."""
    return t * t * (3 - 2 * t)


def _bounce(t):
    n, d = 7.5625, 2.75
    if t < 1 / d:
        return n * t * t
    if t < 2 / d:
        t -= 1.5 / d
        return n * t * t + 0.75
    if t < 2.5 / d:
        t -= 2.25 / d
        return n * t * t + 0.9375
    t -= 2.625 / d
    return n * t * t + 0.984375


def _overshoot(t):
    c1 = 1.70158
    c3 = c1 + 1
    return 1 + c3 * (t - 1) ** 3 + c1 * (t - 1) ** 2


EASINGS = {
    "smooth": smooth,
    "fast-to-slow": lambda t: 1 - (1 - t) ** 3,
    "slow-to-fast": lambda t: t ** 3,
    "constant": lambda t: t,
    "bounce": _bounce,
    "overshoot": _overshoot,
}


def ease(name, t):
    curve = EASINGS.get(name) if isinstance(name, str) else None
    return float((curve or EASINGS["smooth"])(min(1.0, max(0.0, float(t)))))
