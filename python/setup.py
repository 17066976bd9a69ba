"""The tavlex extension for pip: the library's sources, the recording reader and the binding,
compiled into one module (no installed libTavlexLibShared needed). The metadata is in
pyproject.toml; CMake builds the same module for the project's own builds and packages."""
import os
import re
import sys
from pathlib import Path

import numpy
from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_KEY = "0x6A09E667,0xBB67AE85,0x3C6EF372,0xA54FF53A"  # the build setting's default


def relative(path):
    return os.path.relpath(path, HERE)


def version():
    return (ROOT / "VERSION").read_text().split()[0]


def generate_headers(where):
    """The two headers CMake makes at configure time, from the same templates."""
    key = os.environ.get("TAVLEX_VALIDATION_KEY", DEFAULT_KEY)
    if not re.fullmatch(r"(0[xX][0-9a-fA-F]+,){3}0[xX][0-9a-fA-F]+", key):
        sys.exit("TAVLEX_VALIDATION_KEY must be four hex words such as 0x1,0x2,0x3,0x4")
    parts = [int(p) for p in (version().split(".") + ["0", "0", "0"])[:4]]
    if any(p > 255 for p in parts):
        sys.exit("VERSION parts must each fit one byte (0 to 255)")
    values = {
        "TavlexValidationKey.h": ("TAVLEX_VALIDATION_KEY", key.replace(",", "u, ") + "u"),
        "TavlexLibraryVersion.h": ("TAVLEX_VERSION_BYTES", ", ".join(str(p) for p in parts)),
    }
    where.mkdir(parents=True, exist_ok=True)
    for name, (variable, value) in values.items():
        text = (ROOT / "cmake" / (name + ".in")).read_text().replace("@" + variable + "@", value)
        target = where / name
        if not target.exists() or target.read_text() != text:
            target.write_text(text)


GENERATED = HERE / "build" / "generated"
generate_headers(GENERATED)

sources = sorted(str(p) for p in (ROOT / "src").rglob("*.cpp"))
sources += [str(ROOT / "sim" / name) for name in ("TavlexCaptureFile.cpp", "TavlexRecordedSession.cpp")]
sources += sorted(str(p) for p in (HERE / "src").glob("*.cpp"))
# setuptools rebuilds a module only when a file named here is newer than it: the headers too, or
# a changed record layout would leave a module built against the old one in python/build.
headers = sorted(str(p) for d in (ROOT / "include", ROOT / "src", ROOT / "sim", ROOT / "tools", HERE / "src")
                 for p in d.rglob("*.h"))

extension = Pybind11Extension(
    "tavlex._tavlex",
    [relative(s) for s in sources],
    depends=[relative(h) for h in headers],
    include_dirs=[relative(p) for p in (ROOT / "include", ROOT / "src", ROOT / "src" / "sections", ROOT / "sim", ROOT / "tools", GENERATED)]
    + [numpy.get_include()],
    libraries=["pcap"],
    cxx_std=17,
    # No path of the build machine in the module: file names in it are relative to the source
    # tree, and no debugging information names the build directory.
    extra_compile_args=["-g0", "-ffile-prefix-map=%s=tavlex" % ROOT],
    extra_link_args=["-Wl,--as-needed"],
)

ParallelCompile("TAVLEX_BUILD_JOBS", default=min(4, os.cpu_count() or 1)).install()
setup(version=version(), ext_modules=[extension], cmdclass={"build_ext": build_ext})
