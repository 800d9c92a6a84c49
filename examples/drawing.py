"""Small drawing helpers for the examples and the demo: lines, circles, a 5x8
bitmap font and picture layout, on (H, W, 3) uint8 NumPy arrays. NumPy only."""

import numpy as np

# 5x7 glyphs, one string of 5-bit rows per character; an eighth row holds
# the descenders.
_GLYPHS = {
    " ": "00000 00000 00000 00000 00000 00000 00000",
    "0": "01110 10001 10011 10101 11001 10001 01110",
    "1": "00100 01100 00100 00100 00100 00100 01110",
    "2": "01110 10001 00001 00010 00100 01000 11111",
    "3": "11111 00010 00100 00010 00001 10001 01110",
    "4": "00010 00110 01010 10010 11111 00010 00010",
    "5": "11111 10000 11110 00001 00001 10001 01110",
    "6": "00110 01000 10000 11110 10001 10001 01110",
    "7": "11111 00001 00010 00100 01000 01000 01000",
    "8": "01110 10001 10001 01110 10001 10001 01110",
    "9": "01110 10001 10001 01111 00001 00010 01100",
    "A": "01110 10001 10001 10001 11111 10001 10001",
    "B": "11110 10001 10001 11110 10001 10001 11110",
    "C": "01110 10001 10000 10000 10000 10001 01110",
    "D": "11100 10010 10001 10001 10001 10010 11100",
    "E": "11111 10000 10000 11110 10000 10000 11111",
    "F": "11111 10000 10000 11110 10000 10000 10000",
    "G": "01110 10001 10000 10111 10001 10001 01111",
    "H": "10001 10001 10001 11111 10001 10001 10001",
    "I": "01110 00100 00100 00100 00100 00100 01110",
    "J": "00111 00010 00010 00010 00010 10010 01100",
    "K": "10001 10010 10100 11000 10100 10010 10001",
    "L": "10000 10000 10000 10000 10000 10000 11111",
    "M": "10001 11011 10101 10101 10001 10001 10001",
    "N": "10001 10001 11001 10101 10011 10001 10001",
    "O": "01110 10001 10001 10001 10001 10001 01110",
    "P": "11110 10001 10001 11110 10000 10000 10000",
    "Q": "01110 10001 10001 10001 10101 10010 01101",
    "R": "11110 10001 10001 11110 10100 10010 10001",
    "S": "01111 10000 10000 01110 00001 00001 11110",
    "T": "11111 00100 00100 00100 00100 00100 00100",
    "U": "10001 10001 10001 10001 10001 10001 01110",
    "V": "10001 10001 10001 10001 10001 01010 00100",
    "W": "10001 10001 10001 10101 10101 10101 01010",
    "X": "10001 10001 01010 00100 01010 10001 10001",
    "Y": "10001 10001 10001 01010 00100 00100 00100",
    "Z": "11111 00001 00010 00100 01000 10000 11111",
    "a": "00000 00000 01110 00001 01111 10001 01111",
    "b": "10000 10000 10110 11001 10001 10001 11110",
    "c": "00000 00000 01110 10000 10000 10001 01110",
    "d": "00001 00001 01101 10011 10001 10001 01111",
    "e": "00000 00000 01110 10001 11111 10000 01110",
    "f": "00110 01001 01000 11100 01000 01000 01000",
    "g": "00000 00000 01111 10001 10001 01111 00001 01110",
    "h": "10000 10000 10110 11001 10001 10001 10001",
    "i": "00100 00000 01100 00100 00100 00100 01110",
    "j": "00010 00000 00110 00010 00010 00010 10010 01100",
    "k": "10000 10000 10010 10100 11000 10100 10010",
    "l": "01100 00100 00100 00100 00100 00100 01110",
    "m": "00000 00000 11010 10101 10101 10001 10001",
    "n": "00000 00000 10110 11001 10001 10001 10001",
    "o": "00000 00000 01110 10001 10001 10001 01110",
    "p": "00000 00000 11110 10001 10001 11110 10000 10000",
    "q": "00000 00000 01111 10001 10001 01111 00001 00001",
    "r": "00000 00000 10110 11001 10000 10000 10000",
    "s": "00000 00000 01110 10000 01110 00001 11110",
    "t": "01000 01000 11100 01000 01000 01001 00110",
    "u": "00000 00000 10001 10001 10001 10011 01101",
    "v": "00000 00000 10001 10001 10001 01010 00100",
    "w": "00000 00000 10001 10001 10101 10101 01010",
    "x": "00000 00000 10001 01010 00100 01010 10001",
    "y": "00000 00000 10001 10001 10001 01111 00001 01110",
    "z": "00000 00000 11111 00010 00100 01000 11111",
    ".": "00000 00000 00000 00000 00000 01100 01100",
    ",": "00000 00000 00000 00000 00000 01100 00100 01000",
    ":": "00000 01100 01100 00000 01100 01100 00000",
    ";": "00000 01100 01100 00000 01100 01100 00100 01000",
    "-": "00000 00000 00000 11111 00000 00000 00000",
    "+": "00000 00100 00100 11111 00100 00100 00000",
    "=": "00000 00000 11111 00000 11111 00000 00000",
    "/": "00000 00001 00010 00100 01000 10000 00000",
    "(": "00010 00100 01000 01000 01000 00100 00010",
    ")": "01000 00100 00010 00010 00010 00100 01000",
    "[": "01110 01000 01000 01000 01000 01000 01110",
    "]": "01110 00010 00010 00010 00010 00010 01110",
    "<": "00010 00100 01000 10000 01000 00100 00010",
    ">": "01000 00100 00010 00001 00010 00100 01000",
    "_": "00000 00000 00000 00000 00000 00000 11111",
    "%": "11000 11001 00010 00100 01000 10011 00011",
    "'": "01100 00100 01000 00000 00000 00000 00000",
    '"': "01010 01010 01010 00000 00000 00000 00000",
    "*": "00000 00100 10101 01110 10101 00100 00000",
    "#": "01010 01010 11111 01010 11111 01010 01010",
    "!": "00100 00100 00100 00100 00100 00000 00100",
    "?": "01110 10001 00001 00010 00100 00000 00100",
    "|": "00100 00100 00100 00100 00100 00100 00100",
    "~": "00000 00000 01000 10101 00010 00000 00000",
}
_FONT = {ch: np.array([[c == "1" for c in row] for row in (rows + " 00000").split()[:8]], bool)
         for ch, rows in _GLYPHS.items()}

WHITE, BLACK = (255, 255, 255), (0, 0, 0)
RED, GREEN, BLUE = (235, 64, 52), (60, 200, 90), (60, 130, 245)
YELLOW, CYAN, MAGENTA, ORANGE = (250, 215, 50), (70, 220, 230), (225, 80, 220), (250, 150, 40)
GRAY = (150, 150, 150)


def text_size(text, scale=2):
    """(width, height) in pixels of one line of `text`."""
    return max(len(text) * 6 * scale - scale, 0), 8 * scale


def text(img, xy, label, color=WHITE, scale=2, background=None, pad=None):
    """Writes one line of `label` with its top-left corner at `xy`; with a
    `background` colour a box is filled behind it first."""
    x0, y0 = int(round(xy[0])), int(round(xy[1]))
    if background is not None:
        pad = scale * 2 if pad is None else pad
        w, h = text_size(label, scale)
        fill_rect(img, (x0 - pad, y0 - pad), (x0 + w + pad, y0 + h + pad), background)
    for i, ch in enumerate(label):
        glyph = _FONT.get(ch, _FONT["?"])
        big = np.kron(glyph, np.ones((scale, scale), bool))
        _paint(img, x0 + i * 6 * scale, y0, big, color)
    return img


def _paint(img, x0, y0, mask, color):
    h, w = mask.shape
    ys, xs = slice(max(y0, 0), min(y0 + h, img.shape[0])), slice(max(x0, 0), min(x0 + w, img.shape[1]))
    if ys.start >= ys.stop or xs.start >= xs.stop:
        return
    sub = mask[ys.start - y0:ys.stop - y0, xs.start - x0:xs.stop - x0]
    img[ys, xs][sub] = color


def fill_rect(img, p0, p1, color, alpha=1.0):
    x0, y0 = max(int(p0[0]), 0), max(int(p0[1]), 0)
    x1, y1 = min(int(p1[0]), img.shape[1]), min(int(p1[1]), img.shape[0])
    if x0 < x1 and y0 < y1:
        region = img[y0:y1, x0:x1]
        region[:] = (region * (1 - alpha) + np.asarray(color) * alpha).astype(np.uint8)
    return img


def _stamp(img, xs, ys, color, width):
    """Sets the pixels within width/2 of each (x, y) sample."""
    r = max(width - 1, 0) / 2
    k = int(np.ceil(r))
    oy, ox = np.mgrid[-k:k + 1, -k:k + 1]
    disc = ox ** 2 + oy ** 2 <= r * r + 0.5
    px = (np.rint(xs)[:, None] + ox[disc][None, :]).astype(np.int64).ravel()
    py = (np.rint(ys)[:, None] + oy[disc][None, :]).astype(np.int64).ravel()
    keep = (px >= 0) & (px < img.shape[1]) & (py >= 0) & (py < img.shape[0])
    img[py[keep], px[keep]] = color


def line(img, p, q, color, width=2):
    p, q = np.asarray(p, float), np.asarray(q, float)
    if not (np.all(np.isfinite(p)) and np.all(np.isfinite(q))):
        return img
    n = int(np.ceil(np.hypot(*(q - p)) * 2)) + 1
    t = np.linspace(0.0, 1.0, min(n, 100000))
    _stamp(img, p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), color, width)
    return img


def polyline(img, points, color, width=2, closed=True):
    pts = np.asarray(points, float)
    for i in range(len(pts) - (0 if closed else 1)):
        line(img, pts[i], pts[(i + 1) % len(pts)], color, width)
    return img


def circle(img, center, radius, color, width=2, filled=False):
    cx, cy = center
    if filled:
        k = int(np.ceil(radius))
        oy, ox = np.mgrid[-k:k + 1, -k:k + 1]
        disc = ox ** 2 + oy ** 2 <= radius * radius
        _paint(img, int(round(cx)) - k, int(round(cy)) - k, disc, color)
        return img
    t = np.linspace(0, 2 * np.pi, max(int(2 * np.pi * radius * 2), 8))
    _stamp(img, cx + radius * np.cos(t), cy + radius * np.sin(t), color, width)
    return img


def cross(img, center, size, color, width=2):
    x, y = center
    line(img, (x - size, y - size), (x + size, y + size), color, width)
    line(img, (x - size, y + size), (x + size, y - size), color, width)
    return img


def rgb(img):
    """A uint8 (H, W, 3) copy of a gray or RGB picture, ready to draw on."""
    img = np.asarray(img)
    if img.dtype != np.uint8:
        img = np.clip(img, 0, 255).astype(np.uint8)
    if img.ndim == 3 and img.shape[2] == 1:
        img = img[:, :, 0]
    return np.repeat(img[:, :, None], 3, axis=2) if img.ndim == 2 else img[:, :, :3].copy()


def titled(img, title, scale=2, color=WHITE, background=(32, 34, 40)):
    """`img` with a banner holding `title` (lines split at newlines) on top."""
    lines = title.split("\n")
    step = 11 * scale
    banner = np.empty((step * len(lines) + 3 * scale, img.shape[1], 3), np.uint8)
    banner[:] = background
    for i, words in enumerate(lines):
        text(banner, (3 * scale, 3 * scale + i * step), words, color, scale)
    return np.vstack([banner, img])


def captioned(img, caption, scale=2, color=(200, 200, 200), background=(32, 34, 40)):
    """`img` with `caption` in a strip below it."""
    strip = titled(np.zeros((0, img.shape[1], 3), np.uint8), caption, scale, color, background)
    return np.vstack([img, strip])


def _stack(images, axis, gap, background):
    """The pictures one after another along `axis` (0 down, 1 across)."""
    size = [0, 0]
    size[1 - axis] = max(i.shape[1 - axis] for i in images)
    size[axis] = sum(i.shape[axis] for i in images) + gap * (len(images) - 1)
    out = np.empty((size[0], size[1], 3), np.uint8)
    out[:] = background
    pos = 0
    for i in images:
        where = [slice(0, i.shape[0]), slice(0, i.shape[1])]
        where[axis] = slice(pos, pos + i.shape[axis])
        out[tuple(where)] = i
        pos += i.shape[axis] + gap
    return out


def hstack(images, gap=8, background=(32, 34, 40)):
    return _stack(images, 1, gap, background)


def vstack(images, gap=8, background=(32, 34, 40)):
    return _stack(images, 0, gap, background)


def grid(tiles, columns, gap=8, background=(32, 34, 40)):
    rows = [hstack(tiles[i:i + columns], gap, background) for i in range(0, len(tiles), columns)]
    return vstack(rows, gap, background)


def plot_xy(points_sets, size=(360, 360), colors=None, radius=2, margin=20, limits=None):
    """A scatter plot of several (N, 2) point sets on one dark panel; the axes
    share one scale; `radius` is one dot radius or one per set. Returns the
    picture and the mapping from data to pixels."""
    h, w = size
    allp = np.vstack([np.asarray(p, float)[:, :2] for p in points_sets])
    lo, hi = (allp.min(axis=0), allp.max(axis=0)) if limits is None else limits
    span = max(float(np.max(hi - lo)), 1e-9)
    s = min(w, h) - 2 * margin

    def to_px(p):
        p = np.asarray(p, float)
        return np.stack([margin + (p[..., 0] - lo[0]) / span * s, h - margin - (p[..., 1] - lo[1]) / span * s], -1)

    img = np.empty((h, w, 3), np.uint8)
    img[:] = (22, 24, 30)
    colors = colors or [CYAN, ORANGE, GREEN, MAGENTA]
    radii = radius if isinstance(radius, (list, tuple)) else [radius] * len(points_sets)
    for pts, c, r in zip(points_sets, colors, radii):
        for x, y in to_px(np.asarray(pts, float)[:, :2]):
            circle(img, (x, y), r, c, filled=True)
    return img, to_px
