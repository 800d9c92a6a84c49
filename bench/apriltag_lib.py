"""The AprilTag detector through the bench C library (ctypes: a thread-count
switch and raw detection records), and a renderer of test scenes from our own
code tables. Used by bench/cases_apriltag.py and
python/tests/test_apriltag_detect.py."""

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
