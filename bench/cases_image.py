"""Image class cases: wrapping and viewing arrays (fixed cost, timed per 1000
calls, so the ms column reads as microseconds per call), copies and pickling
against NumPy, and the Image pipelines against PIL and OpenCV."""

import pickle

import numpy as np

from harness import Case
from zorvane.image import Image

REPEAT = 1000


def _times(fn):
    def run():
        for _ in range(REPEAT):
            fn()
    return run


def cases():
    rng = np.random.default_rng(0)
    hd = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    tiny = hd[:2, :2].copy()
    owned = Image.from_numpy(hd, copy=True)
    borrowed = Image(hd)
    pickled = pickle.dumps(owned, protocol=pickle.HIGHEST_PROTOCOL)
    pickled_array = pickle.dumps(hd, protocol=pickle.HIGHEST_PROTOCOL)

    return [
        Case("Image(array) 1920x1080x3, x1000 (us/call)", _times(lambda: Image(hd)), {
            "np.asarray(view) x1000": _times(lambda: np.asarray(hd[:])),
        }),
        Case("Image(array) 2x2x3, x1000 (us/call)", _times(lambda: Image(tiny)), {
            "np.asarray(view) x1000": _times(lambda: np.asarray(tiny[:])),
        }),
        Case("img.numpy() borrowed 1920x1080x3, x1000 (us/call)", _times(borrowed.numpy), {
            "ndarray.view() x1000": _times(hd.view),
        }),
        Case("img.numpy() owned 1920x1080x3, x1000 (us/call)", _times(owned.numpy), {
            "ndarray.view() x1000": _times(hd.view),
        }),
        Case("Image.from_numpy(copy=True) 1920x1080x3", lambda: Image.from_numpy(hd, copy=True), {
            "np.array(copy=True)": lambda: np.array(hd, copy=True),
        }),
        Case("pickle.dumps Image 1920x1080x3", lambda: pickle.dumps(owned, protocol=pickle.HIGHEST_PROTOCOL), {
            "pickle.dumps ndarray": lambda: pickle.dumps(hd, protocol=pickle.HIGHEST_PROTOCOL),
        }),
        Case("pickle.loads Image 1920x1080x3", lambda: pickle.loads(pickled), {
            "pickle.loads ndarray": lambda: pickle.loads(pickled_array),
        }),
    ]
