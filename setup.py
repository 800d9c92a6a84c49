"""Builds the zorvane package: the extension comes from the project's CMake
build (Release, Ninja), which this script configures when needed and runs;
the built module is then packaged beside python/zorvane/*.py.

The CMake build tree is ZORVANE_BUILD_DIR (default: build/ in the source
tree, the one `make build` uses), so a wheel built after `make build` only
relinks what changed. JOBS sets the build's parallelism."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def cmake_cache_value(build_dir, key):
    cache = build_dir / "CMakeCache.txt"
    if not cache.exists():
        return None
    for line in cache.read_text().splitlines():
        if line.startswith(key + ":"):
            return line.split("=", 1)[1]
    return None


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(os.environ.get("ZORVANE_BUILD_DIR", ROOT / "build")).resolve()
        if not (build_dir / "build.ninja").exists():
            configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                         f"-DPYTHON_EXECUTABLE={sys.executable}"]
            if build_dir != ROOT / "build":  # a tree of its own keeps its own copy of the extension
                configure.append(f"-DMIVRA_PY_OUTPUT_DIR={build_dir / 'python' / 'zorvane'}")
            subprocess.run(configure, check=True)
        jobs = os.environ.get("JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "zorvane_ext", "-j", jobs], check=True)
        out_dir = pathlib.Path(cmake_cache_value(build_dir, "MIVRA_PY_OUTPUT_DIR") or ROOT / "python" / "zorvane")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        built = out_dir / target.name
        if not built.exists():
            sys.exit(f"setup.py: the CMake build did not produce {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    packages=["zorvane"],
    package_dir={"": "python"},
    ext_modules=[Extension("zorvane.zorvane", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
