"""zorvane.augmentations: the seeded per-thread generator (against a pure
Python model of the ChaCha12 stream and of every draw), frozen parameters
after set_seed, ColorJitter against a literal NumPy float32 model of the fused
kernel, the flips and RandomCrop against np.flip and slicing, RandomRotation
against Image.rotate, Compose, the texts and check order of every error, and
the borrow conflicts of a transform in use."""
import inspect
import math
import threading

import numpy as np
import pytest

import zorvane.augmentations as A
from zorvane.image import ColorSpace, Image

# ---- a model of the generator ------------------------------------------------

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def _rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & MASK32


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl(x[b] ^ x[c], 7)


def chacha_block(state, double_rounds):
    x = list(state)
    for _ in range(double_rounds):
        _quarter(x, 0, 4, 8, 12), _quarter(x, 1, 5, 9, 13), _quarter(x, 2, 6, 10, 14), _quarter(x, 3, 7, 11, 15)
        _quarter(x, 0, 5, 10, 15), _quarter(x, 1, 6, 11, 12), _quarter(x, 2, 7, 8, 13), _quarter(x, 3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


class Stream:
    """ChaCha with 12 rounds keyed from a 64-bit seed by the PCG32 expansion,
    and the draws of the augmentations."""

    def __init__(self, seed):
        key, s = [], seed
        for _ in range(8):
            s = (s * 6364136223846793005 + 11634580027462260723) & MASK64
            x = (((s >> 18) ^ s) >> 27) & MASK32
            r = s >> 59
            key.append(((x >> r) | (x << ((32 - r) & 31))) & MASK32)
        self.state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + key + [0, 0, 0, 0]
        self.words = []

    def u32(self):
        if not self.words:
            self.words = chacha_block(self.state, 6)
            counter = (self.state[12] | (self.state[13] << 32)) + 1
            self.state[12], self.state[13] = counter & MASK32, (counter >> 32) & MASK32
        return self.words.pop(0)

    def u64(self):
        lo = self.u32()
        return lo | (self.u32() << 32)

    def range(self, lo, hi):
        u = float(self.u64() >> 12) * 2.0 ** -52
        return lo + (hi - lo) * u

    def unit(self):
        return float(self.u64() >> 11) * 2.0 ** -53

    def bounded(self, n, bits=32):
        mask = (1 << bits) - 1
        draw = self.u32 if bits == 32 else self.u64
        p = draw() * n
        result, lo = p >> bits, p & mask
        if lo > (1 << bits) - n:
            if lo + ((draw() * n) >> bits) > mask:
                result += 1
        return result

    def int_range(self, k):
        if k < MASK32:
            return self.bounded(k + 1)
        if k == MASK32:
            return self.u32()
        if k == MASK64:
            return self.u64()
        return self.bounded(k + 1, 64)

    def shuffle(self, items):
        if len(items) <= 1:
            return items
        c = self.bounded(479001600)
        for i in range(1, len(items)):
            j = c % (i + 1)
            c //= i + 1
            items[i], items[j] = items[j], items[i]
        return items

    # The transforms' sampling steps.
    def jitter(self, ranges):
        neutral = (0.0, 1.0, 1.0, 0.0)
        values, order = list(neutral), []
        for k, (lo, hi) in enumerate(ranges):
            if not (lo == neutral[k] and hi == neutral[k]):
                values[k] = self.range(lo, hi)
                order.append(k)
        self.shuffle(order)
        return {"brightness": values[0], "contrast": values[1], "saturation": values[2], "hue": values[3],
                "order": bytes(order)}


def test_the_model_block_function_gives_the_published_chacha20_block():
    # The block function test vector of RFC 7539, section 2.3.2 (20 rounds).
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C,
             0x13121110, 0x17161514, 0x1B1A1918, 0x1F1E1D1C, 0x00000001, 0x09000000, 0x4A000000, 0x00000000]
    assert chacha_block(state, 10) == [
        0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033, 0x9AAA2204, 0x4E6CD4C3,
        0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9, 0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2]


JITTER_RANGES = {
    "all": (0.2, 0.5, 0.3, 0.1),
    "brightness": (0.4, 0.0, 0.0, 0.0),
    "contrast_hue": (0.0, 0.7, 0.0, 0.25),
    "none": (0.0, 0.0, 0.0, 0.0),
}


def jitter_ranges(b, c, s, h):
    return [(-b, b), (max(1 - c, 0.0), 1 + c), (max(1 - s, 0.0), 1 + s), (-h, h)]


@pytest.mark.parametrize("name", sorted(JITTER_RANGES))
def test_color_jitter_sampling_follows_the_stream(name):
    args = JITTER_RANGES[name]
    t = A.ColorJitter(*args)
    model = Stream(2024)
    A.set_seed(2024)
    for _ in range(40):  # enough samples to see both words of a rejected bounded draw
        assert t.sample() == model.jitter(jitter_ranges(*args))
    # Nothing else was consumed: the next draw of another transform agrees.
    assert A.RandomHorizontalFlip(0.5).sample() == {"flip": model.unit() < 0.5}


def test_draws_of_every_transform_follow_the_stream():
    img = Image(np.zeros((9, 13, 3), np.uint8))
    A.set_seed(77)
    m = Stream(77)
    rot, crop = A.RandomRotation(30), A.RandomCrop((4, 6))
    hf, vf = A.RandomHorizontalFlip(0.3), A.RandomVerticalFlip(p=0.9)
    for _ in range(25):
        assert hf.sample() == {"flip": m.unit() < 0.3}
        assert rot.sample() == {"angle": m.range(-30.0, 30.0)}
        x = m.int_range(13 - 6)
        assert crop.sample(img) == {"x": x, "y": m.int_range(9 - 4)}
        assert vf.sample() == {"flip": m.unit() < 0.9}
    # __call__ without params draws exactly what sample() would.
    hf(img), rot(img), crop(img), vf(img)
    assert hf.last_params == {"flip": m.unit() < 0.3}
    assert rot.last_params == {"angle": m.range(-30.0, 30.0)}
    x = m.int_range(7)
    assert crop.last_params == {"x": x, "y": m.int_range(5)}
    assert vf.last_params == {"flip": m.unit() < 0.9}


def test_frozen_params_after_set_seed():
    A.set_seed(123)
    assert A.ColorJitter(0.2, 0.5, 0.3, 0.1).sample() == {
        "brightness": -0.13069814229537738, "contrast": 0.6522964306022179, "saturation": 1.2583950943965678,
        "hue": -0.017120556787872054, "order": b"\x01\x02\x00\x03"}
    assert A.RandomRotation(45).sample() == {"angle": 27.420952312703776}
    assert A.RandomCrop((2, 2)).sample(Image(np.zeros((4, 5, 3), np.uint8))) == {"x": 3, "y": 1}
    assert [A.RandomHorizontalFlip().sample()["flip"] for _ in range(8)] == [False] * 4 + [True, False, True, False]
    # set_seed(123) again restarts the sequence.
    A.set_seed(123)
    assert A.ColorJitter(0.2, 0.5, 0.3, 0.1).sample()["brightness"] == -0.13069814229537738


@pytest.mark.parametrize("width, crop_width", [(2 ** 32, 1), (2 ** 33, 1), (2 ** 33 + 5, 2 ** 32)])
def test_crop_positions_beyond_32_bits(width, crop_width):
    # A zero-height image of any width holds no bytes; x then comes from the
    # 32-bit word as it is (range 2^32 - 1) or from 64-bit draws.
    img = Image(np.zeros((0, width, 1), np.uint8))
    A.set_seed(9)
    m = Stream(9)
    for _ in range(5):
        x = m.int_range(width - crop_width)
        assert A.RandomCrop((0, crop_width)).sample(img) == {"x": x, "y": m.int_range(0)}


def test_set_seed_scope_and_errors():
    t = A.RandomRotation(10)
    A.set_seed(7)
    m = Stream(7)
    assert t.sample()["angle"] == m.range(-10.0, 10.0)
    for bad, exc, text in [(-1, OverflowError, None), (2 ** 64, OverflowError, None),
                           (1.5, TypeError, "argument 'seed'"), ("1", TypeError, "argument 'seed'")]:
        with pytest.raises(exc) as e:
            A.set_seed(bad)
        if text:
            assert str(e.value).startswith(text)
    # The failed calls left the cell as it was.
    assert t.sample()["angle"] == m.range(-10.0, 10.0)
    A.set_seed(seed=2 ** 64 - 1)
    assert t.sample()["angle"] == Stream(2 ** 64 - 1).range(-10.0, 10.0)

    # Another thread: its own cell, unseeded at start, seeded by its own call.
    A.set_seed(5)
    main = Stream(5)
    seen = {}

    def worker():
        seen["fresh"] = [t.sample()["angle"] for _ in range(3)]
        A.set_seed(5)
        seen["seeded"] = [t.sample()["angle"] for _ in range(3)]

    th = threading.Thread(target=worker)
    th.start()
    th.join()
    expected = [main.range(-10.0, 10.0) for _ in range(3)]
    assert seen["seeded"] == expected
    assert seen["fresh"] != expected
    assert [t.sample()["angle"] for _ in range(3)] == expected  # the main thread's sequence is untouched

    # None resets to the OS-seeded generator: no longer the seeded sequence.
    A.set_seed(5)
    A.set_seed(None)
    assert [t.sample()["angle"] for _ in range(3)] != expected
    A.set_seed(5)
    A.set_seed()
    assert [t.sample()["angle"] for _ in range(3)] != expected
    assert A.set_seed(1) is None


def test_signatures_and_docstrings():
    sig = lambda f: str(inspect.signature(f))
    assert sig(A.set_seed) == "(seed=None)"
    assert sig(A.ColorJitter) == "(brightness=0.0, contrast=0.0, saturation=0.0, hue=0.0)"
    assert sig(A.RandomHorizontalFlip) == sig(A.RandomVerticalFlip) == "(p=0.5)"
    assert sig(A.RandomRotation) == "(degrees)"
    assert sig(A.RandomCrop) == "(size)"
    assert sig(A.Compose) == "(transforms)"
    assert A.set_seed.__doc__ == (
        "Set the random seed for augmentation operations on this thread.\n\nAfter calling this, augmentations on "
        "the calling thread will produce\nreproducible results. Pass ``None`` to reset this thread to\n"
        "non-deterministic (system-entropy) mode. Per-thread scope: `set_seed`\non one thread does not affect other "
        "threads.")
    assert A.ColorJitter.__doc__ == (
        "Randomly change brightness, contrast, saturation, and hue.\n\nAll four operations are fused into a single "
        "pass over the pixel data,\navoiding intermediate allocations.\n\nUse ``sample()`` to pre-generate "
        "parameters (e.g. to apply the same\njitter to an image and its mask), and ``last_params`` to inspect\n"
        "what was applied.")
    assert A.RandomHorizontalFlip.__doc__ == (
        "Randomly flip image horizontally with probability p.\n\n``sample()`` returns ``{\"flip\": bool}``.\n"
        "``last_params`` stores the last decision.")
    assert A.RandomVerticalFlip.__doc__.startswith("Randomly flip image vertically with probability p.\n\n")
    assert A.RandomRotation.__doc__ == (
        "Randomly rotate image within degree range.\n\n``sample()`` returns ``{\"angle\": float}``.\n"
        "``last_params`` stores the last rotation angle.")
    assert A.Compose.__doc__ == "Compose several transforms together."
    assert A.RandomCrop.sample.__doc__ == "Sample crop position. Requires the image to determine valid range."
    assert A.__all__ == ["ColorJitter", "RandomHorizontalFlip", "RandomVerticalFlip", "RandomCrop", "RandomRotation",
                         "Compose", "set_seed"]


# ---- constructor checks and reprs ----------------------------------------------

@pytest.mark.parametrize("kwargs, exc, text", [
    ({"brightness": 1.5}, ValueError, "values should be between (-1, 1)"),
    ({"hue": 0.6}, ValueError, "values should be between (-0.5, 0.5)"),
    ({"contrast": -0.1}, ValueError, "value must be non-negative, got -0.1"),
    ({"saturation": -2.0}, ValueError, "value must be non-negative, got -2"),
    ({"brightness": -0.5}, ValueError, "value must be non-negative, got -0.5"),
    ({"brightness": float("inf")}, ValueError, "values should be between (-1, 1)"),
    ({"hue": float("-inf")}, ValueError, "value must be non-negative, got -inf"),
    # Checks run brightness, contrast, saturation, hue; the first failure wins.
    ({"brightness": 2.0, "contrast": -1.0, "hue": 0.9}, ValueError, "values should be between (-1, 1)"),
    ({"contrast": -1.0, "hue": 0.9}, ValueError, "value must be non-negative, got -1"),
    # Every argument is converted before any is checked.
    ({"brightness": 2.0, "hue": "x"}, TypeError, "argument 'hue': "),
    ({"contrast": None}, TypeError, "argument 'contrast': "),
])
def test_color_jitter_constructor_errors(kwargs, exc, text):
    with pytest.raises(exc) as e:
        A.ColorJitter(**kwargs)
    assert str(e.value).startswith(text)
    if exc is ValueError:
        assert str(e.value) == text


@pytest.mark.parametrize("make, text", [
    (lambda: A.ColorJitter(), "ColorJitter(brightness=(-0.0, 0.0), contrast=(1.0, 1.0), saturation=(1.0, 1.0), "
                              "hue=(-0.0, 0.0))"),
    (lambda: A.ColorJitter(brightness=0.2, contrast=0.5), "ColorJitter(brightness=(-0.2, 0.2), contrast=(0.5, 1.5), "
                                                          "saturation=(1.0, 1.0), hue=(-0.0, 0.0))"),
    (lambda: A.ColorJitter(contrast=1.5, saturation=0.2, hue=0.5), "ColorJitter(brightness=(-0.0, 0.0), contrast=(0.0, "
                                                                   "2.5), saturation=(0.8, 1.2), hue=(-0.5, 0.5))"),
    (lambda: A.ColorJitter(1, 3), "ColorJitter(brightness=(-1.0, 1.0), contrast=(0.0, 4.0), saturation=(1.0, 1.0), "
                                  "hue=(-0.0, 0.0))"),
    (lambda: A.ColorJitter(contrast=float("nan")), "ColorJitter(brightness=(-0.0, 0.0), contrast=(0.0, NaN), "
                                                   "saturation=(1.0, 1.0), hue=(-0.0, 0.0))"),
    (lambda: A.RandomHorizontalFlip(), "RandomHorizontalFlip(p=0.5)"),
    (lambda: A.RandomHorizontalFlip(p=1.0), "RandomHorizontalFlip(p=1)"),
    (lambda: A.RandomHorizontalFlip(p=2.0), "RandomHorizontalFlip(p=2)"),
    (lambda: A.RandomVerticalFlip(-1.0), "RandomVerticalFlip(p=-1)"),
    (lambda: A.RandomVerticalFlip(1e-7), "RandomVerticalFlip(p=0.0000001)"),
    (lambda: A.RandomRotation(30), "RandomRotation(degrees=(-30.0, 30.0))"),
    (lambda: A.RandomRotation(0), "RandomRotation(degrees=(-0.0, 0.0))"),
    (lambda: A.RandomRotation(1e-5), "RandomRotation(degrees=(-1e-5, 1e-5))"),
    (lambda: A.RandomRotation(1.5e20), "RandomRotation(degrees=(-1.5e20, 1.5e20))"),
    (lambda: A.RandomCrop((224, 320)), "RandomCrop(size=(224, 320))"),
    (lambda: A.RandomCrop(size=(0, 0)), "RandomCrop(size=(0, 0))"),
])
def test_reprs(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize("make, exc, text", [
    (lambda: A.RandomHorizontalFlip("a"), TypeError, "argument 'p': "),
    (lambda: A.RandomRotation(), TypeError, None),
    (lambda: A.RandomRotation(degrees=[1]), TypeError, "argument 'degrees': "),
    (lambda: A.RandomCrop([2, 2]), TypeError, "argument 'size': 'list' object is not an instance of 'tuple'"),
    (lambda: A.RandomCrop((2, 2, 2)), ValueError, "expected a sequence of length 2 (got 3)"),
    (lambda: A.RandomCrop((2, -1)), OverflowError, None),
    (lambda: A.RandomCrop((2, 2 ** 64)), OverflowError, None),
    (lambda: A.RandomCrop((2, 1.5)), TypeError, "argument 'size': "),
    (lambda: A.Compose("ab"), TypeError, "argument 'transforms': Can't extract `str` to `Vec`"),
    (lambda: A.Compose(5), TypeError, "argument 'transforms': "),
    (lambda: A.Compose(), TypeError, None),
])
def test_constructor_conversion_errors(make, exc, text):
    with pytest.raises(exc) as e:
        make()
    if text:
        assert str(e.value).startswith(text)


# ---- ColorJitter against a literal float32 model -----------------------------

F = np.float32


def round_half_away(v):
    v = np.float64(v)
    if math.isnan(v):
        return 0
    r = math.trunc(v) if math.isfinite(v) else v
    if math.isfinite(v) and abs(v - r) >= 0.5:
        r += 1 if v > 0 else -1
    return r


def to_byte(x):
    x = np.asarray(x, np.float32)
    out = np.where(np.isnan(x) | (x < 0), F(0), np.where(x > 255, F(255), x))
    return np.trunc(out).astype(np.uint8)


def mean_of(a):
    with np.errstate(all="ignore"):
        return F(F(int(a.astype(np.uint64).sum())) / F(a.size))


def bright_step(a, o):
    r = int(np.clip(round_half_away(o), -255, 255)) if not math.isnan(o) else 0
    return np.clip(a.astype(np.int64) + r, 0, 255).astype(np.uint8)


def table_step(a, o, g, m):
    j = np.arange(256, dtype=np.float32)
    with np.errstate(all="ignore"):
        x = m + (((F(o) + j) - m) * F(g))
    return to_byte(x)[a]


def saturation_step(a, S):
    px = a.reshape(-1, 3).astype(np.int64)
    out = np.empty_like(px)
    fixed = px.shape[0] // 16 * 16
    s8 = int(np.clip(round_half_away(F(S) * F(256)), -32768, 32767)) if not math.isnan(F(S) * F(256)) else 0
    p = px[:fixed]
    grey = (77 * p[:, 0] + 150 * p[:, 1] + 29 * p[:, 2]) >> 8
    out[:fixed] = np.clip(grey[:, None] + (((p - grey[:, None]) * s8 + 128) >> 8), 0, 255)
    t = px[fixed:].astype(np.float32)
    with np.errstate(all="ignore"):
        grey_f = (F(0.299) * t[:, 0] + F(0.587) * t[:, 1]) + F(0.114) * t[:, 2]
        q = (F(1) - F(S)) * grey_f
        out[fixed:] = to_byte(F(S) * t + q[:, None])
    return out.astype(np.uint8).reshape(a.shape)


def hue_step(a, H):
    with np.errstate(all="ignore"):
        theta = F(H) * F(6.2831855)
        sn, cs = np.sin(theta, dtype=np.float32), np.cos(theta, dtype=np.float32)
        k = (F(1) - cs) * F(0.33333334)
        av, d1, d2 = cs + k, k - sn * F(0.57735026), sn * F(0.57735026) + k
        c = a.reshape(-1, 3).astype(np.float32)
        c0, c1, c2 = c[:, 0], c[:, 1], c[:, 2]
        out = np.stack([(av * c0 + d1 * c1) + d2 * c2, (d2 * c0 + av * c1) + d1 * c2,
                        (d1 * c0 + d2 * c1) + av * c2], axis=1)
    return to_byte(out).reshape(a.shape)


def jitter_model(src, b, c, s, h, order):
    """The kernel written out step by step, with the brightness/contrast run
    folded as offset-then-gain (the contrast step scales the gain only)."""
    B, C, S, H = F(b), F(c), F(s), F(h)
    ch = src.shape[2]
    sat_on, hue_on = ch == 3 and S != 1, ch == 3 and H != 0
    flat = src.reshape(-1)
    m = mean_of(flat) if C != 1 else F(0)
    if not sat_on and not hue_on:
        if C != 1:
            return table_step(flat, F(255) * B if B != 0 else F(0), C, m).reshape(src.shape)
        if B != 0:
            return bright_step(flat, F(255) * B).reshape(src.shape)
        return src.copy()
    cur, pending, written, o, g = flat.copy(), False, False, F(0), F(1)

    def flush():
        nonlocal cur, pending, written, o, g, m
        cur = bright_step(cur, o) if g == 1 else table_step(cur, o, g, m)
        pending, written, o, g = False, True, F(0), F(1)
        if C != 1:
            m = mean_of(cur)

    for kind in order:
        if kind == 0 and B != 0:
            o, pending = F(o + F(255) * B), True
        elif kind == 1 and C != 1:
            g, pending = F(g * C), True
        elif kind == 2 and sat_on:
            if pending:
                flush()
            cur, written = saturation_step(cur, S), True
        elif kind == 3 and hue_on:
            if pending:
                flush()
            cur, written = hue_step(cur, H), True
    if pending:
        flush()
    return cur.reshape(src.shape)


def noise(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


NAN, INF = float("nan"), float("inf")
JITTER_CASES = [
    (0.0, 1.0, 1.0, 0.0, b""),
    (0.1, 1.0, 1.0, 0.0, b"\x00"),
    (-0.37, 1.0, 1.0, 0.0, b"\x00"),
    (0.2, 1.6, 1.0, 0.0, b"\x01\x00"),
    (0.0, 0.3, 1.0, 0.0, b"\x01"),
    (0.12, 1.4, 1.7, 0.0, b"\x00\x01\x02"),
    (0.12, 1.4, 1.7, 0.0, b"\x02\x01\x00"),
    (-0.2, 0.6, 0.3, 0.0, b"\x01\x02\x00\x00"),
    (0.05, 1.3, 0.0, 0.0, b"\x02"),
    (0.0, 1.0, -0.8, 0.0, b"\x02"),
    (0.0, 1.0, 200.0, 0.0, b"\x02"),
    (0.3, 1.0, 1.4, 0.0, b"\x00\x00\x02\x00"),
    (0.1, 1.2, 1.5, 0.0, b"\x03\x02\x01"),  # hue inactive: its entries are skipped
    (0.1, 1.2, 1.0, 0.2, b"\x00\x03\x01"),
    (0.1, 0.8, 1.3, -0.35, b"\x02\x00\x03\x01"),
    (0.0, 1.0, 1.0, 0.5, b"\x03\x03"),
    (NAN, 1.0, 1.5, 0.0, b"\x00\x02"),
    (0.1, NAN, 1.5, 0.0, b"\x01\x02"),
    (0.0, INF, 1.0, 0.0, b"\x01"),
    (0.0, 1.0, NAN, 0.0, b"\x02"),
    (5.0, -2.0, 1.0, 0.0, b"\x00\x01"),
    (0.0, 1.0, 1.5, 0.0, b""),  # saturation active but not listed: a copy
]


@pytest.mark.parametrize("shape", [(7, 9, 3), (4, 8, 3), (1, 1, 3), (5, 6, 1), (3, 11, 4), (0, 4, 3)])
@pytest.mark.parametrize("case", JITTER_CASES, ids=range(len(JITTER_CASES)))
def test_color_jitter_matches_the_float32_model(shape, case):
    b, c, s, h, order = case
    src = noise(shape, seed=shape[0] * 100 + shape[1])
    t = A.ColorJitter()
    out = t(Image(src), {"brightness": b, "contrast": c, "saturation": s, "hue": h, "order": order}).numpy()
    want = jitter_model(src, b, c, s, h, order)
    if h != 0 and shape[2] == 3:
        # sinf/cosf may differ by one ulp between libms: one level at most.
        assert np.abs(out.astype(int) - want.astype(int)).max(initial=0) <= 1
    else:
        np.testing.assert_array_equal(out, want)


def test_color_jitter_large_image_matches_the_model():
    # Large enough for several parallel chunks; every path of the ordered pass.
    src = noise((300, 411, 3), 4)
    for b, c, s, order in [(0.1, 1.3, 0.6, b"\x00\x02\x01"), (-0.2, 0.7, 1.9, b"\x01\x00\x02"), (0.0, 1.5, 1.0, b"\x01")]:
        params = {"brightness": b, "contrast": c, "saturation": s, "hue": 0.0, "order": order}
        np.testing.assert_array_equal(A.ColorJitter()(Image(src), params).numpy(), jitter_model(src, b, c, s, 0.0, order))


def test_brightness_contrast_order_does_not_matter():
    src = noise((9, 10, 3), 8)
    base = {"brightness": 0.15, "contrast": 1.6, "hue": 0.0}
    t = A.ColorJitter()
    for s in (1.0, 1.4):
        a = t(Image(src), dict(base, saturation=s, order=b"\x00\x01\x02")).numpy()
        b = t(Image(src), dict(base, saturation=s, order=b"\x01\x00\x02")).numpy()
        np.testing.assert_array_equal(a, b)
    # With saturation active, the run equals the shortcut's table followed by
    # the saturation step alone.
    table = t(Image(src), dict(base, saturation=1.0, order=b"")).numpy()
    sat = t(Image(table), {"brightness": 0.0, "contrast": 1.0, "saturation": 1.4, "hue": 0.0, "order": b"\x02"})
    np.testing.assert_array_equal(a, sat.numpy())


def test_color_jitter_edge_behaviour():
    src = noise((6, 5, 3), 1)
    img = Image(src, "BGR", ColorSpace.Bgr)
    t = A.ColorJitter()
    A.set_seed(31)
    out = t(img)
    assert out is not img and out.mode == "BGR" and out.color_space == ColorSpace.Bgr
    np.testing.assert_array_equal(out.numpy(), src)
    assert t.last_params == {"brightness": 0.0, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b""}
    assert t.last_params is t.last_params
    # The default object draws nothing.
    assert A.RandomRotation(1).sample()["angle"] == Stream(31).range(-1.0, 1.0)
    # Brightness 0.1: 25.5 rounds away from zero.
    b = t(img, {"brightness": 0.1, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b"\x02\x01"})
    np.testing.assert_array_equal(b.numpy(), np.minimum(src.astype(int) + 26, 255))
    # Saturation 0 on 3 channels: the fixed-point grey on the first 16 pixels,
    # the float grey on the other 14.
    g = t(img, {"brightness": 0.0, "contrast": 1.0, "saturation": 0.0, "hue": 0.0, "order": b"\x02"}).numpy()
    px = src.reshape(-1, 3).astype(np.int64)
    grey = np.concatenate([(77 * px[:16, 0] + 150 * px[:16, 1] + 29 * px[:16, 2]) >> 8,
                           np.trunc((F(0.299) * px[16:, 0].astype(F) + F(0.587) * px[16:, 1].astype(F))
                                    + F(0.114) * px[16:, 2].astype(F)).astype(np.int64)])
    np.testing.assert_array_equal(g.reshape(-1, 3), np.repeat(grey[:, None], 3, axis=1))
    # 1- and 4-channel images: saturation and hue do nothing.
    for ch in (1, 4):
        s = noise((4, 4, ch), ch)
        r = t(Image(s), {"brightness": 0.0, "contrast": 1.0, "saturation": 0.2, "hue": 0.3, "order": b"\x02\x03"})
        np.testing.assert_array_equal(r.numpy(), s)
    # The source is never modified.
    np.testing.assert_array_equal(img.numpy(), src)


def test_color_jitter_call_draws_like_sample():
    args = (0.3, 0.2, 0.4, 0.05)
    t = A.ColorJitter(*args)
    A.set_seed(55)
    m = Stream(55)
    src = noise((5, 17, 3), 2)
    for _ in range(5):
        out = t(Image(src))
        want = m.jitter(jitter_ranges(*args))
        assert t.last_params == want
        got = jitter_model(src, want["brightness"], want["contrast"], want["saturation"], want["hue"], want["order"])
        assert np.abs(out.numpy().astype(int) - got.astype(int)).max() <= 1


class FloatLike:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


@pytest.mark.parametrize("params, exc, text", [
    ([1], TypeError, "argument 'params': 'list' object is not an instance of 'dict'"),
    ({"brightness": "a", "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b""}, TypeError, None),
    ({"contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b""}, RuntimeError,
     'ColorJitter: params dict has no key "brightness"'),
    ({"brightness": 0.0, "contrast": 1.0, "saturation": 1.0, "hue": 0.0}, RuntimeError,
     'ColorJitter: params dict has no key "order"'),
    ({"brightness": 0.0, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": "ab"}, TypeError,
     "Can't extract `str` to `Vec`"),
    ({"brightness": 0.0, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": [0, 256]}, OverflowError, None),
    ({"brightness": 0.0, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b"\x00\x04"}, RuntimeError,
     'ColorJitter: "order" holds the kind 4; the kinds are 0 (brightness), 1 (contrast), 2 (saturation) and 3 (hue)'),
])
def test_color_jitter_call_errors_keep_last_params(params, exc, text):
    t = A.ColorJitter()
    img = Image(noise((2, 2, 3)))
    t(img, {"brightness": 0.5, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b"\x00"})
    before = t.last_params
    with pytest.raises(exc) as e:
        t(img, params)
    if text:
        assert str(e.value) == text
    assert t.last_params is before


def test_color_jitter_accepted_params_forms():
    class Sub(dict):
        pass

    src = noise((3, 4, 3))
    t = A.ColorJitter()
    for order in (b"\x00", bytearray(b"\x00"), [0], (0,)):
        p = Sub(brightness=FloatLike(0.2), contrast=1, saturation=1.0, hue=0.0, order=order)
        out = t(Image(src), p)
        assert t.last_params == {"brightness": 0.2, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b"\x00"}
        assert type(t.last_params) is dict and t.last_params is not p
        np.testing.assert_array_equal(out.numpy(), bright_step(src, F(255) * F(0.2)))
    with pytest.raises(TypeError, match="^argument 'img': 'ndarray' object is not an instance of 'Image'$"):
        t(src)
    with pytest.raises(TypeError, match="^argument 'img': "):
        t(img=None)


@pytest.mark.parametrize("dtype, text", [
    (np.uint16, "Image.ColorJitter() is not yet implemented for uint16 images."),
    (np.float32, "Image.ColorJitter() is not yet implemented for float32 images."),
])
def test_color_jitter_refuses_other_dtypes_after_storing_params(dtype, text):
    t = A.ColorJitter(brightness=0.5)
    A.set_seed(3)
    with pytest.raises(NotImplementedError) as e:
        t(Image(np.zeros((2, 2, 3), dtype)))
    assert str(e.value).startswith(text)
    assert t.last_params == Stream(3).jitter(jitter_ranges(0.5, 0, 0, 0))


@pytest.mark.parametrize("make", [
    lambda: A.ColorJitter(contrast=NAN), lambda: A.ColorJitter(saturation=INF), lambda: A.ColorJitter(brightness=NAN),
    lambda: A.ColorJitter(hue=NAN), lambda: A.RandomRotation(-10), lambda: A.RandomRotation(NAN),
    lambda: A.RandomRotation(INF),
])
def test_undrawable_ranges_raise_and_consume_nothing(make):
    t = make()
    A.set_seed(12)
    with pytest.raises(RuntimeError, match="cannot draw from the range"):
        t.sample()
    with pytest.raises(RuntimeError, match="cannot draw from the range"):
        t(Image(noise((3, 3, 3))))
    assert A.RandomRotation(2).sample()["angle"] == Stream(12).range(-2.0, 2.0)


def test_rotation_with_undrawable_range_still_takes_params():
    src = noise((4, 4, 3))
    t = A.RandomRotation(-10)
    np.testing.assert_array_equal(t(Image(src), {"angle": 90.0}).numpy(), Image(src).rotate(90).numpy())
    assert t.last_params == {"angle": 90.0}


# ---- flips ----------------------------------------------------------------------

@pytest.mark.parametrize("cls, axis", [(A.RandomHorizontalFlip, 1), (A.RandomVerticalFlip, 0)])
@pytest.mark.parametrize("dtype, ch", [(np.uint8, 3), (np.uint8, 1), (np.uint8, 4), (np.uint16, 3), (np.float32, 3),
                                       (np.float32, 2)])
def test_flips_against_np_flip(cls, axis, dtype, ch):
    src = (noise((5, 7, ch), 3) * 3).astype(dtype)
    img = Image(src)
    out = cls(p=1.0)(img)
    assert out is not img and out.mode == img.mode and out.dtype == img.dtype
    np.testing.assert_array_equal(out.numpy(), np.flip(src, axis))
    assert cls(p=1.0)(img, {"flip": False}) is img


@pytest.mark.parametrize("cls", [A.RandomHorizontalFlip, A.RandomVerticalFlip])
def test_flip_decisions_and_params(cls):
    img = Image(noise((3, 4, 3)))
    t = cls(p=0.0)
    A.set_seed(21)
    m = Stream(21)
    assert t(img) is img and t.last_params == {"flip": False}
    m.unit()
    assert t.last_params is t.last_params
    for p in (1.0, 2.0, -1.0, NAN, 0.4):
        f = cls(p)
        u = m.unit()
        assert f.sample() == {"flip": u < p}
        out = f(img)
        u = m.unit()
        assert f.last_params == {"flip": u < p} and (out is img) == (not u < p)
    assert cls()(img, {"flip": np.bool_(True)}) is not img
    f = cls()
    f(img, {"flip": True})
    with pytest.raises(TypeError):
        f(img, {"flip": 1})
    assert f.last_params == {"flip": True}
    with pytest.raises(RuntimeError, match=f'^{cls.__name__}: params dict has no key "flip"$'):
        f(img, {})
    with pytest.raises(TypeError, match="^argument 'params': 'str' object is not an instance of 'dict'$"):
        f(img, "flip")
    with pytest.raises(TypeError, match="^argument 'img': 'list' object is not an instance of 'Image'$"):
        f([], {"flip": False})
    # Nothing drawn by calls with params.
    assert A.RandomRotation(3).sample()["angle"] == m.range(-3.0, 3.0)


# ---- RandomRotation -------------------------------------------------------------

def test_rotation_calls():
    src = noise((6, 6, 3), 5)
    img = Image(src)
    A.set_seed(8)
    m = Stream(8)
    t = A.RandomRotation(0)
    out = t(img)
    assert out is not img and t.last_params == {"angle": 0.0} and math.copysign(1, t.last_params["angle"]) == 1
    np.testing.assert_array_equal(out.numpy(), src)
    m.u64()
    t = A.RandomRotation(40)
    a1, a2 = t.sample()["angle"], t.sample()["angle"]
    out = t(img)
    assert [a1, a2, t.last_params["angle"]] == [m.range(-40.0, 40.0) for _ in range(3)]
    np.testing.assert_array_equal(out.numpy(), img.rotate(t.last_params["angle"]).numpy())
    assert t.last_params is not t.last_params and t.last_params == t.last_params
    t(img, {"angle": FloatLike(90.0)})
    assert t.last_params == {"angle": 90.0}
    assert A.RandomRotation(1).sample()["angle"] == m.range(-1.0, 1.0)
    with pytest.raises(TypeError):
        t(img, {"angle": "x"})
    assert t.last_params == {"angle": 90.0}
    # The rotation's own errors come after the angle is stored.
    with pytest.raises(NotImplementedError, match="rotate"):
        t(Image(np.zeros((3, 3, 3), np.uint16)), {"angle": 10.0})
    assert t.last_params == {"angle": 10.0}
    assert A.RandomRotation(5).last_params is None


# ---- RandomCrop -----------------------------------------------------------------

@pytest.mark.parametrize("dtype, ch", [(np.uint8, 3), (np.uint8, 1), (np.uint16, 4), (np.float32, 3)])
def test_crop_against_slicing(dtype, ch):
    src = (noise((9, 12, ch), 6) * 7).astype(dtype)
    t = A.RandomCrop((4, 5))
    A.set_seed(17)
    m = Stream(17)
    for _ in range(6):
        out = t(Image(src))
        x = m.int_range(12 - 5)
        y = m.int_range(9 - 4)
        assert t.last_params == {"x": x, "y": y}
        np.testing.assert_array_equal(out.numpy(), src[y:y + 4, x:x + 5])
    assert t.last_params is not t.last_params


def test_crop_edges_and_errors():
    src = noise((3, 3, 3), 2)
    img = Image(src)
    t = A.RandomCrop((2, 2))
    out = t(img, {"x": 1, "y": 1})
    np.testing.assert_array_equal(out.numpy(), src[1:, 1:])
    with pytest.raises(ValueError) as e:
        t(img, {"x": 2, "y": 0})
    assert str(e.value) == "crop: box (2, 0, 2x2) out of bounds for (3, 3, 3)"
    assert t.last_params == {"x": 2, "y": 0}
    with pytest.raises(ValueError, match=r"^crop: box \(0, 18446744073709551615, 2x2\) out of bounds"):
        t(img, {"x": 0, "y": 2 ** 64 - 1})
    for bad, exc in [({"x": -1, "y": 0}, OverflowError), ({"x": 0, "y": 1.0}, TypeError), ({"y": 0}, RuntimeError)]:
        with pytest.raises(exc):
            t(img, bad)
        assert t.last_params == {"x": 0, "y": 2 ** 64 - 1}

    # Window equal to the image: (0, 0), one word per coordinate.
    A.set_seed(4)
    m = Stream(4)
    full = A.RandomCrop((3, 3))
    assert full.sample(img) == {"x": 0, "y": 0}
    m.u32(), m.u32()
    # Too small, width first in the text; nothing drawn or stored.
    for size, text in [((3, 4), "Image (3x3) is smaller than crop size (4x3)"),
                       ((4, 3), "Image (3x3) is smaller than crop size (3x4)")]:
        c = A.RandomCrop(size)
        with pytest.raises(ValueError) as e:
            c(img)
        assert str(e.value) == text
        with pytest.raises(ValueError):
            c.sample(img)
        assert c.last_params is None
    wide = Image(noise((4, 5, 3)))
    assert A.RandomCrop((2, 2)).sample(wide) == {"x": m.int_range(3), "y": m.int_range(2)}
    with pytest.raises(TypeError, match="^argument 'img': "):
        A.RandomCrop((1, 1)).sample(src)
    # A zero window is a valid, empty cut.
    assert A.RandomCrop((0, 0))(img).numpy().shape == (0, 0, 3)


# ---- Compose --------------------------------------------------------------------

def test_compose():
    img = Image(noise((5, 5, 3), 3))
    assert A.Compose([])(img) is img
    assert repr(A.Compose([])) == "Compose([\n\n])"
    assert repr(A.Compose((A.RandomHorizontalFlip(), A.RandomRotation(10)))) == (
        "Compose([\n  RandomHorizontalFlip(p=0.5),\n  RandomRotation(degrees=(-10.0, 10.0))\n])")

    # Members draw in list order, exactly as calling them by hand.
    t1, t2 = A.ColorJitter(0.2, 0.3), A.RandomCrop((3, 2))
    A.set_seed(99)
    out = A.Compose([t1, t2])(img)
    p1, p2 = t1.last_params, t2.last_params
    A.set_seed(99)
    by_hand = t2(t1(img))
    assert (t1.last_params, t2.last_params) == (p1, p2)
    np.testing.assert_array_equal(out.numpy(), by_hand.numpy())

    calls = []

    def to_array(x):
        calls.append(x)
        return x.numpy()

    with pytest.raises(TypeError, match="^'ndarray' object is not an instance of 'Image'$"):
        A.Compose([A.RandomHorizontalFlip(1.0), to_array, A.RandomVerticalFlip(1.0)])(img)
    assert len(calls) == 1
    not_callable = A.Compose([42])
    with pytest.raises(TypeError, match="not callable"):
        not_callable(img)

    class Plain:
        def __call__(self, x):
            return x

        def __repr__(self):
            return 7

    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        repr(A.Compose([Plain()]))
    c = A.Compose([Plain()])
    with pytest.raises(TypeError, match="positional-only"):
        c(img=img)
    with pytest.raises(TypeError, match="^argument 'img': 'ndarray' object"):
        c(img.numpy())
    with pytest.raises(TypeError):
        c()
    with pytest.raises(TypeError):
        c(img, img)
    # Shared use: a member may call the Compose again.
    depth = []
    inner = A.Compose([lambda x: x])

    def reenter(x):
        depth.append(1)
        return inner(x)

    outer = A.Compose([reenter, inner])
    assert outer(img) is img and depth == [1]


# ---- borrow conflicts -------------------------------------------------------------

def test_a_transform_in_use_refuses_other_users():
    img = Image(noise((4, 4, 3)))
    jitter = A.ColorJitter(0.1)
    seen = []

    class Probe:
        def __float__(self):
            for action in (lambda: jitter(img), jitter.sample, lambda: jitter.last_params, lambda: repr(jitter)):
                try:
                    action()
                except RuntimeError as e:
                    seen.append(str(e))
            return 0.0

    jitter(img, {"brightness": Probe(), "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b""})
    assert seen == ["Already borrowed"] + ["Already mutably borrowed"] * 3
    # Released after the call.
    assert jitter.last_params["brightness"] == 0.0 and repr(jitter).startswith("ColorJitter(")

    rot = A.RandomRotation(5)
    crop = A.RandomCrop((1, 1))
    seen.clear()

    class Angle:
        def __float__(self):
            for action in (rot.sample, lambda: rot(img)):
                try:
                    action()
                except RuntimeError as e:
                    seen.append(str(e))
            return 1.0

    class Index:
        def __index__(self):
            for action in (lambda: crop.sample(img), lambda: crop(img), lambda: crop.last_params):
                try:
                    action()
                except RuntimeError as e:
                    seen.append(str(e))
            return 0

    rot(img, {"angle": Angle()})
    crop(img, {"x": Index(), "y": 0})
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already mutably borrowed", "Already borrowed",
                    "Already mutably borrowed"]


def test_transforms_run_on_several_threads():
    # Distinct objects on distinct threads, each thread seeded on its own.
    src = noise((64, 80, 3), 11)
    results = {}

    def worker(i):
        A.set_seed(i)
        t = A.Compose([A.ColorJitter(0.2, 0.2, 0.2, 0.05), A.RandomCrop((32, 32)), A.RandomHorizontalFlip()])
        results[i] = [t(Image(src)).numpy() for _ in range(3)]

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for i in range(4):
        A.set_seed(i)
        t = A.Compose([A.ColorJitter(0.2, 0.2, 0.2, 0.05), A.RandomCrop((32, 32)), A.RandomHorizontalFlip()])
        for got in results[i]:
            np.testing.assert_array_equal(got, t(Image(src)).numpy())


def test_another_thread_meets_the_borrow_conflict():
    # Thread A stays inside __call__ (in the params conversion) while thread
    # B uses the same object.
    jitter = A.ColorJitter(0.1)
    img = Image(noise((4, 4, 3)))
    inside, done = threading.Event(), threading.Event()
    seen = []

    class Wait:
        def __float__(self):
            inside.set()
            done.wait(10)
            return 0.0

    def a():
        jitter(img, {"brightness": Wait(), "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": b""})

    th = threading.Thread(target=a)
    th.start()
    assert inside.wait(10)
    for action in (lambda: jitter(img), jitter.sample, lambda: jitter.last_params, lambda: repr(jitter)):
        with pytest.raises(RuntimeError) as e:
            action()
        seen.append(str(e.value))
    # A distinct object of the same class is free.
    assert A.ColorJitter(0.1)(img) is not None
    done.set()
    th.join()
    assert seen == ["Already borrowed"] + ["Already mutably borrowed"] * 3
    assert jitter.last_params["brightness"] == 0.0
