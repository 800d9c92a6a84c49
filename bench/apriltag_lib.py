"""The AprilTag detector through the bench C library (ctypes: a thread-count
switch and raw detection records), renderers of test scenes from our own code
tables (plain warps, and photograph-like scenes with area-sampled tags) and the
pairing of detections with the rendered tags. Used by bench/cases_apriltag.py,
bench/apriltag_compare.py and python/tests/test_apriltag_detect.py."""

import ctypes

import cv2
import numpy as np

from harness import bench_lib

# TagFamilyKind values and the C library's family names.
KINDS = {
    "tag16_h5": (0, "tag16h5"),
    "tag36_h11": (1, "tag36h11"),
    "tag36_h10": (2, "tag36h10"),
    "tag25_h9": (3, "tag25h9"),
    "tagcircle21_h7": (4, "tagCircle21h7"),
    "tagcircle49_h12": (5, "tagCircle49h12"),
    "tagcustom48_h12": (6, "tagCustom48h12"),
    "tagstandard41_h12": (7, "tagStandard41h12"),
    "tagstandard52_h13": (8, "tagStandard52h13"),
}

_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = bench_lib()
        size, ptr = ctypes.c_size_t, ctypes.c_void_p
        _lib.mivra_bench_apriltag_new.restype = ptr
        _lib.mivra_bench_apriltag_new.argtypes = [ptr, size, size, size, size, ctypes.c_int]
        _lib.mivra_bench_apriltag_free.argtypes = [ptr]
        _lib.mivra_bench_apriltag_detect.restype = ctypes.c_long
        _lib.mivra_bench_apriltag_detect.argtypes = [ptr, ptr, size, size, size, ptr, size]
        _lib.mivra_bench_apriltag_family.argtypes = [ctypes.c_int, ptr, ptr, ptr, ptr, size]
    return _lib


class Family:
    """The tables of one built-in family, read from our library."""

    def __init__(self, name):
        kind = KINDS[name][0]
        info = np.zeros(5, np.int64)
        bx = np.zeros(64, np.int64)
        by = np.zeros(64, np.int64)
        codes = np.zeros(65536, np.uint64)
        if lib().mivra_bench_apriltag_family(kind, info.ctypes.data, bx.ctypes.data, by.ctypes.data,
                                             codes.ctypes.data, codes.size) != 0:
            raise ValueError(name)
        self.name = name
        self.width_at_border, self.total_width, self.nbits, rev, n = (int(v) for v in info)
        self.reversed_border = bool(rev)
        self.bit_x = bx[:self.nbits].copy()
        self.bit_y = by[:self.nbits].copy()
        self.codes = codes[:n].copy()

    def cells(self, tag_id):
        """The tag as total_width² cells (0 black, 255 white), laid out like the
        published tag images."""
        tw, w = self.total_width, self.width_at_border
        im = np.zeros((tw, tw), np.uint8)
        ring = w + (0 if self.reversed_border else 2)
        s = (tw - ring) // 2
        im[s, s:s + ring] = 255
        im[s + ring - 1, s:s + ring] = 255
        im[s:s + ring, s] = 255
        im[s:s + ring, s + ring - 1] = 255
        start = (tw - w) // 2
        code = int(self.codes[tag_id])
        for i in range(self.nbits):
            if (code >> (self.nbits - 1 - i)) & 1:
                im[self.bit_y[i] + start, self.bit_x[i] + start] = 255
        return im


def render(scene, fam, tag_id, corners, cell_px=16, quiet=2):
    """Draws the tag into `scene` (uint8 H x W) so that the outer corners of its
    border square land on `corners` (4 x 2, in the order top-left, top-right,
    bottom-right, bottom-left of the tag). A white quiet zone of `quiet` cells
    surrounds the tag."""
    cells = np.pad(fam.cells(tag_id), quiet, constant_values=255)
    img = np.kron(cells, np.ones((cell_px, cell_px), np.uint8))
    off = (quiet + (fam.total_width - fam.width_at_border) // 2) * cell_px
    side = fam.width_at_border * cell_px
    src = np.float32([[off, off], [off + side, off], [off + side, off + side], [off, off + side]])
    # Pixel centres sit at integer coordinates in OpenCV's warp; cell edges
    # are at half-pixel offsets of the source.
    src -= 0.5
    h = cv2.getPerspectiveTransform(src, np.float32(corners) - 0.5)
    cv2.warpPerspective(img, h, (scene.shape[1], scene.shape[0]), dst=scene, flags=cv2.INTER_LINEAR,
                        borderMode=cv2.BORDER_TRANSPARENT)
    return scene


class Detector:
    """Our detector for w x h images (built-in kinds by name)."""

    def __init__(self, names, w, h, decimate=2, refine_edges=True):
        kinds = np.array([KINDS[n][0] for n in names], np.int32)
        self.names = list(names)
        self.w, self.h = w, h
        self.handle = lib().mivra_bench_apriltag_new(kinds.ctypes.data, len(kinds), w, h, decimate,
                                                     int(refine_edges))
        if not self.handle:
            raise RuntimeError("detector construction failed")
        self.out = np.zeros((4096, 14), np.float64)

    def __del__(self):
        if getattr(self, "handle", None):
            lib().mivra_bench_apriltag_free(self.handle)

    def detect_raw(self, img, threads=0):
        img = np.ascontiguousarray(img, np.uint8)
        n = lib().mivra_bench_apriltag_detect(self.handle, img.ctypes.data, self.w, self.h, threads,
                                              self.out.ctypes.data, self.out.shape[0])
        if n < 0:
            raise RuntimeError("detection failed")
        return self.out[:n].copy()

    def detect(self, img, threads=0):
        """Detections as dicts: family, id, hamming, margin, center, corners."""
        return [{"family": self.names[int(r[0])], "id": int(r[1]), "hamming": int(r[2]), "margin": r[3],
                 "center": r[4:6].copy(), "corners": r[6:14].reshape(4, 2).copy()}
                for r in self.detect_raw(img, threads)]


def _photo_background(rng, h, w):
    """A grey scene with the statistics of a photograph: noise at several
    scales (power falling with frequency), shapes with sharp edges, a lighting
    gradient."""
    bg = np.zeros((h, w), np.float32)
    for sigma, amp in ((24, 60), (8, 30), (3, 18), (1, 8)):
        layer = cv2.GaussianBlur(rng.standard_normal((h, w)).astype(np.float32), (0, 0), sigma)
        bg += amp * layer / (layer.std() + 1e-6)
    for _ in range(int(h * w / 6000)):
        grey = float(rng.uniform(-70, 70))
        kind = rng.integers(0, 3)
        c = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
        if kind == 0:
            pts = (np.array(c) + rng.uniform(-40, 40, (int(rng.integers(3, 6)), 2))).astype(np.int32)
            cv2.fillPoly(bg, [pts], grey, lineType=cv2.LINE_AA)
        elif kind == 1:
            cv2.ellipse(bg, c, (int(rng.uniform(3, 35)), int(rng.uniform(3, 35))), float(rng.uniform(0, 180)), 0,
                        360, grey, -1, lineType=cv2.LINE_AA)
        else:
            e = (int(c[0] + rng.uniform(-80, 80)), int(c[1] + rng.uniform(-80, 80)))
            cv2.line(bg, c, e, grey, int(rng.integers(1, 4)), lineType=cv2.LINE_AA)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    a = rng.uniform(0, 2 * np.pi)
    light = 1.0 + 0.35 * (np.cos(a) * xx / w + np.sin(a) * yy / h - 0.5)
    return (128 + bg) * light


def _render_supersampled(canvas, fam, tag_id, corners, ss=4, quiet=1, white=230.0, black=35.0):
    """Draws the tag with area sampling (each pixel the mean of ss x ss
    sub-samples, as a camera integrates light over a pixel) into a float
    canvas. `corners` as for render(), pixel centres at .5."""
    cells = np.pad(fam.cells(tag_id), quiet, constant_values=255).astype(np.float32) / 255
    cell_px = 8
    img = np.kron(cells, np.ones((cell_px, cell_px), np.float32))
    off = (quiet + (fam.total_width - fam.width_at_border) // 2) * cell_px
    side = fam.width_at_border * cell_px
    src = np.float32([[off, off], [off + side, off], [off + side, off + side], [off, off + side]])
    # The tag's bounding box (with its quiet zone) in full-resolution pixels.
    h_full = cv2.getPerspectiveTransform(src, np.float32(corners))
    outline = cv2.perspectiveTransform(np.float32([[[0, 0], [img.shape[1], 0], [img.shape[1], img.shape[0]],
                                                    [0, img.shape[0]]]]), h_full)[0]
    x0, y0 = np.maximum(np.floor(outline.min(0)).astype(int) - 1, 0)
    x1, y1 = np.minimum(np.ceil(outline.max(0)).astype(int) + 1, [canvas.shape[1], canvas.shape[0]])
    if x1 <= x0 or y1 <= y0:
        return
    # Sub-sample (i, j) of the box covers [i, i+1) in box coordinates x ss.
    dst = ((np.float64(corners) - [x0, y0]) * ss).astype(np.float32)
    h = cv2.getPerspectiveTransform(src - np.float32(0.5), dst - np.float32(0.5))
    size = ((x1 - x0) * ss, (y1 - y0) * ss)
    tag = cv2.warpPerspective(img, h, size, flags=cv2.INTER_LINEAR, borderValue=0)
    mask = cv2.warpPerspective(np.ones_like(img), h, size, flags=cv2.INTER_LINEAR, borderValue=0)
    tag = cv2.resize(tag, (x1 - x0, y1 - y0), interpolation=cv2.INTER_AREA)
    mask = cv2.resize(mask, (x1 - x0, y1 - y0), interpolation=cv2.INTER_AREA)
    region = canvas[y0:y1, x0:x1]
    region[...] = region * (1 - mask) + (black + (white - black) * tag) * mask


def photo_scene(rng, fam, h, w, sides, count, blur=0.6, noise=2.0, black=(20, 70), white=(170, 245)):
    """A photograph-like h x w scene with `count` tags of `fam` whose border
    side is drawn from `sides` (px), each in a random perspective, spread on a
    jittered grid. Returns the uint8 scene and the list of (id, corners) with
    the corners in the tag's own order, pixel centres at .5."""
    canvas = _photo_background(rng, h, w)
    truth = []
    if count:
        cols = int(np.ceil(np.sqrt(count * w / h)))
        rows = int(np.ceil(count / cols))
        cw, chh = w / cols, h / rows
        for k in range(count):
            side = rng.uniform(*sides)
            cx = (k % cols + 0.5) * cw + rng.uniform(-0.15, 0.15) * cw
            cy = (k // cols + 0.5) * chh + rng.uniform(-0.15, 0.15) * chh
            a = rng.uniform(0, 2 * np.pi)
            rot = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
            base = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], np.float64) * side / 2
            # Perspective: corners moved by up to an eighth of the side.
            corners = base @ rot.T + [cx, cy] + rng.uniform(-side / 8, side / 8, (4, 2))
            tag_id = int(rng.integers(0, len(fam.codes)))
            lo, hi = float(rng.uniform(*black)), float(rng.uniform(*white))
            _render_supersampled(canvas, fam, tag_id, corners, white=hi, black=lo)
            truth.append((tag_id, corners))
    if blur > 0:
        canvas = cv2.GaussianBlur(canvas, (0, 0), blur)
    canvas += rng.normal(0, noise, canvas.shape).astype(np.float32)
    return np.clip(np.rint(canvas), 0, 255).astype(np.uint8), truth


def match_truth(detections, truth):
    """Pairs detections (dicts with id, center and corners) with the true tags
    (id, corners) of photo_scene: same id, centre within a quarter of the tag
    side, each true tag used once. Returns (tags found, per-corner distances
    to the nearest true corner, detections left unpaired)."""
    found, errs, unpaired = 0, [], 0
    used = set()
    for d in detections:
        hit = None
        for k, (tag_id, corners) in enumerate(truth):
            side = np.linalg.norm(corners[1] - corners[0])
            if k not in used and tag_id == d["id"] and \
                    np.linalg.norm(np.asarray(d["center"]) - corners.mean(0)) < 0.25 * side:
                hit = k
                break
        if hit is None:
            unpaired += 1
            continue
        used.add(hit)
        found += 1
        dist = np.linalg.norm(np.asarray(d["corners"])[:, None, :] - truth[hit][1][None], axis=2)
        errs.extend(dist.min(axis=1))
    return found, errs, unpaired
