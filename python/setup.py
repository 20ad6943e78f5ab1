"""Builds the plim package: the C++ library by CMake, then the extension.

The library is built from this checkout (the directory above this one, or
$PLIM_SOURCE_DIR) as its static C++ interface, libplimcxx.a, with the same
compiler flags as a release build, so the package compresses to exactly the
library's bytes at the library's speed.  The extension links that archive
and exports nothing but its entry point.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = Path(os.environ.get("PLIM_SOURCE_DIR", HERE.parent)).resolve()


def library_version():
    header = (ROOT / "include" / "plim.h").read_text(encoding="ascii")
    return re.search(r'#define VERSION_STRING "([0-9.]+)"', header).group(1)


class BuildWithLibrary(build_ext):
    """Builds libplimcxx.a by CMake before the extension that links it."""

    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "plim-library"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPLIM_BUILD_TESTS=OFF", "-DPLIM_BUILD_BENCH=OFF",
            "-DPLIM_BUILD_TOOLS=OFF", "-DPLIM_INSTALL=OFF",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("PLIM_BUILD_JOBS", str(min(8, os.cpu_count() or 1)))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "plim_cxx_static",
                        "-j", jobs], check=True)
        archive = build_dir / "src" / "cxx" / "libplimcxx.a"
        ext.extra_objects = [str(archive)]
        ext.depends = [str(archive)]
        super().build_extension(ext)


extension = Pybind11Extension(
    "plim._plim",
    sorted(str(p.relative_to(HERE)) for p in (HERE / "src").glob("*.cpp")),
    # src/ for the parallel decoder's interface, which libplimcxx exports
    # beside plim.hpp (as the command uses it).
    include_dirs=[str(ROOT / "include"), str(ROOT / "src")],
    cxx_std=20,
    extra_compile_args=["-O2", "-fvisibility=hidden", "-Wall", "-Wextra"],
    # Only the module's entry point leaves the extension: the library's
    # names stay inside, whatever else the process has loaded.
    extra_link_args=["-Wl,--version-script=" + str(HERE / "src" / "exports.map"), "-pthread"],
)

setup(
    name="plim",
    version=library_version(),
    description="gzip, RFC 1950 and raw DEFLATE data at plim's speed, "
                "with the standard gzip module's calls",
    long_description=(HERE / "README.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    python_requires=">=3.9",
    packages=["plim"],
    package_data={"plim": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildWithLibrary},
    zip_safe=False,
)
