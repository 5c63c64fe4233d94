"""The compiled half of kelx, for pip (see pyproject.toml): built by the project's own
CMake build, the target kelx_python alone, for the interpreter that runs the build,
and put where setuptools puts an extension."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version() -> str:
    """The C interface's version, read as CMakeLists.txt reads it."""
    header = (ROOT / "include" / "kelx" / "c.h").read_text()
    return ".".join(re.search(rf"^#define KELX_VERSION_{part} ([0-9]+)$", header, re.M).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DKELX_TESTS=OFF",
                     "-DKELX_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"]
        try:
            import pybind11
        except ImportError:  # CMake looks for it where it is installed
            pass
        else:
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "kelx_python", "--parallel", jobs], check=True)
        built = build / "python" / "kelx" / Path(self.get_ext_filename(ext.name)).name
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(version=version(), ext_modules=[Extension("kelx._kelx", sources=[])], cmdclass={"build_ext": CMakeBuild})
