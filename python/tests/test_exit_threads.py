"""Process safety: a clean exit while daemon threads are inside the library
just where it calls back into Python or NumPy, and images whose owner refers
back to them freed by the cycle collector.

At exit the interpreter ends every daemon thread that asks for its lock by
unwinding it by force; the thread may then be anywhere below a library frame
(in NumPy's strided copy, in a Python callback, in a file object's write).
Every case runs in child interpreters, so that a regression fails the test
instead of taking the test run down."""
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import zorvane
from zorvane.image import Image

RUNS = 10


def child_env(measures_rss=False):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if measures_rss:
        # Under the sanitizer build freed blocks would wait in its quarantine,
        # still resident.
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "quarantine_size_mb=0") if o)
    return env


def run_children(code, args_list, timeout=120):
    """Runs `code` once per argument list, all at once; returns [(status, stderr)]."""
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env=child_env()) for args in args_list]
    results = []
    for p in procs:
        try:
            _, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
        results.append((p.returncode, err))
    return results


# ---- daemon threads inside a call back into Python or NumPy at exit ------------

# Each case loops in four daemon threads; the main thread then returns. The
# Python callbacks sleep briefly, which gives up the lock inside the callback:
# the thread is then ended right there, below the library's frames.
DAEMON_EXIT = """
import io, sys, threading, time
import numpy as np
import zorvane.augmentations as A
import zorvane.imgproc as ip
from zorvane.image import Image

rng = np.random.default_rng(0)
big = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
img = Image(big)
small = Image(big[:64, :64].copy())
out = io.BytesIO()
small.save(out, "png")
png = out.getvalue()


def callback(im):
    time.sleep(0.001)
    return im


class Sink:
    def write(self, data):
        time.sleep(0.001)
        return len(data)


class Producer:
    def __init__(self, a):
        self.a = a

    def __dlpack__(self, *args, **kwargs):
        time.sleep(0.001)
        return self.a.__dlpack__()

    def __dlpack_device__(self):
        return (1, 0)


class SlowView(Image):
    def numpy(self):
        time.sleep(0.001)
        return super().numpy()


class Finalized(np.ndarray):
    def __array_finalize__(self, obj):
        time.sleep(0.001)


slow = SlowView(big[:64, :64].copy())
finalized = big[:64, :64, 0].copy().view(Finalized)
cases = {
    "strided_copy": lambda: Image(big[:, ::2]),
    "to_numpy": lambda: img.to_numpy(),
    "compose": lambda: A.Compose([callback, A.RandomHorizontalFlip(0.5)])(small),
    "open_file_object": lambda: Image.open(io.BytesIO(png)),
    "save_file_object": lambda: small.save(Sink(), "png"),
    "from_dlpack_producer": lambda: Image.from_dlpack(Producer(big)),
    "build_pyramid": lambda: ip.build_pyramid(big, 3),
    "image_subclass_view": lambda: ip.resize(slow, (32, 32), "bilinear"),
    "array_subclass_reshape": lambda: Image(finalized),
}


def loop(fn):
    while True:
        fn()


for _ in range(4):
    threading.Thread(target=loop, args=(cases[sys.argv[1]],), daemon=True).start()
time.sleep(0.2)
"""

DAEMON_CASES = ["strided_copy", "to_numpy", "compose", "open_file_object", "save_file_object",
                "from_dlpack_producer", "build_pyramid", "image_subclass_view", "array_subclass_reshape"]


@pytest.mark.parametrize("case", DAEMON_CASES)
def test_exit_with_daemon_threads_inside_a_callback(case):
    results = run_children(DAEMON_EXIT, [[case]] * RUNS)
    failures = [(status, err[-2000:]) for status, err in results if status != 0]
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: {failures[0]}"
    assert all("terminate" not in err and "FATAL" not in err for _, err in results)


# ---- images in the cycle collector --------------------------------------------

CYCLES = """
import array, gc, sys, weakref
import numpy as np
from zorvane.image import Image

SHAPE = (480, 500, 3)  # 720 000 bytes of pixels per cycle


class Producer:
    def __init__(self, a):
        self.a = a

    def __dlpack__(self, *args, **kwargs):
        return self.a.__dlpack__()

    def __dlpack_device__(self):
        return (1, 0)


class Exporter(array.array):
    pass


class Sub(np.ndarray):
    pass


def dlpack_producer():
    p = Producer(np.full(SHAPE, 7, np.uint8))
    p.img = Image.from_dlpack(p)
    return p


def buffer_exporter():
    b = Exporter("B", bytes(SHAPE[0] * SHAPE[1] * SHAPE[2]))
    b.img = Image.from_buffer(b, SHAPE[1], SHAPE[0], 3)
    return b


def array_subclass():
    a = np.full(SHAPE, 7, np.uint8).view(Sub)
    a.img = Image(a)
    return a


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20


make = globals()[sys.argv[1]]
for _ in range(20):  # warm up the allocator
    make()
gc.collect()
refs = [weakref.ref(make()) for _ in range(200)]
gc.collect()
alive = sum(r() is not None for r in refs)
base = rss_mib()
for i in range(200):
    make()
    if i % 20 == 19:
        gc.collect()
gc.collect()
print(alive, rss_mib() - base)
"""


@pytest.mark.parametrize("case", ["dlpack_producer", "buffer_exporter", "array_subclass"])
def test_cycles_through_an_image_owner_are_collected(case):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CYCLES), case], capture_output=True, text=True,
                          env=child_env(measures_rss=True), timeout=120)
    assert proc.returncode == 0, proc.stderr
    alive, growth = proc.stdout.split()
    assert int(alive) == 0
    # A leak keeps 200 x 720 000 bytes (137 MiB).
    assert float(growth) < 30


HAND_MADE_CYCLES = """
import gc, weakref
import numpy as np
from test_dlpack import HandMade
from zorvane.image import Image

calls = []


class Counted(HandMade):
    def _delete(self, ptr):
        calls.append(1)


refs = []
for _ in range(50):
    p = Counted(np.full((4, 5, 3), 7, np.uint8))
    p.img = Image.from_dlpack(p)
    refs.append(weakref.ref(p))
    del p
gc.collect()
print(sum(r() is not None for r in refs), len(calls))
"""


def test_a_producer_that_keeps_its_managed_tensor_is_collected_after_the_deleter_ran():
    """The managed tensor and its deleter live in the producer's attributes,
    which the collector may clear before the image: the image gives up its
    pixels (deleter first) before anything of the cycle is cleared."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(HAND_MADE_CYCLES)], capture_output=True, text=True,
                          env=child_env(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0", "50"]


class Sub(np.ndarray):
    pass


def test_a_cleared_image_is_empty_and_usable():
    """What the collector leaves of an image it cleared: no pointer to pixels it
    no longer keeps alive, but an empty image whose methods still work."""
    a = np.full((4, 5, 3), 7, np.uint8).view(Sub)
    img = Image(a)
    owner = weakref.ref(a)
    del a
    zorvane.zorvane._testing.gc_clear(img)
    assert owner() is None
    assert img.size == (0, 0) and img.mode == "RGB"
    assert img.numpy().shape == (0, 0, 3) and img.tobytes() == b""
    assert img.flip_horizontal().size == (0, 0)
    assert img == Image(np.zeros((0, 0, 3), np.uint8))


def test_clearing_an_owned_image_keeps_its_pixels():
    """Only borrowed pixels have an owner to give up; an image that owns its
    buffer is left whole."""
    owned = Image.frombytes(bytes([7]) * 60, 5, 4, 3)
    zorvane.zorvane._testing.gc_clear(owned)
    assert owned.size == (5, 4) and owned.tobytes() == bytes([7]) * 60
