"""Border padding: ours (through the bench C library; padding has no Python face
of its own) against cv2.copyMakeBorder on the same input, and the copy floor:
np.copyto of the padded image's bytes into the same kind of preallocated
destination."""

import ctypes

import cv2
import numpy as np

from harness import Case, bench_lib


def _bench_lib():
    lib = bench_lib()
    size, ptr = ctypes.c_size_t, ctypes.c_void_p
    lib.mivra_bench_pad_reflect101.argtypes = [ptr, size, size, ptr, size]
    return lib


def cases():
    lib = _bench_lib()
    border = 32
    img = np.random.default_rng(0).integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    shape = (1080 + 2 * border, 1920 + 2 * border, 3)
    # Both sides write into a destination allocated once, so the case times the
    # border fill and not the allocator.
    out = np.empty(shape, np.uint8)
    cv_out = np.empty(shape, np.uint8)
    floor_src = np.random.default_rng(1).integers(0, 256, shape, dtype=np.uint8)
    floor_out = np.empty(shape, np.uint8)

    def ours():
        if lib.mivra_bench_pad_reflect101(img.ctypes.data, 1920, 1080, out.ctypes.data, border) != 0:
            raise RuntimeError("padding failed")
        return out

    out = ours()
    expected = cv2.copyMakeBorder(img, border, border, border, border, cv2.BORDER_REFLECT_101)
    assert np.array_equal(out, expected), "padding differs from cv2.copyMakeBorder"
    return [
        Case("pad 1920x1080x3 +32 px reflect-101", ours,
             {"cv2.copyMakeBorder(dst=)": lambda: cv2.copyMakeBorder(img, border, border, border, border,
                                                                    cv2.BORDER_REFLECT_101, dst=cv_out),
              "copy floor (np.copyto)": lambda: np.copyto(floor_out, floor_src)}),
    ]
