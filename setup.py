"""Builds `import lidar` with the project's own CMake build: the module and
liblidar.so.1 go into the wheel side by side (the module finds the library
through its $ORIGIN run path)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(lidar_test_tool VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DLIDAR_BUILD_TESTS=OFF", "-DLIDAR_BUILD_BENCH=OFF",
                        f"-DLIDAR_PYTHON={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "lidar_python",
                        "-j", str(os.cpu_count() or 2)], check=True)
        # Installed, so the module's run path is $ORIGIN alone (not the build folder).
        staged = build / "staged"
        subprocess.run(["cmake", "--install", str(build), "--component", "python", "--prefix", str(staged)],
                       check=True)
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        module = next(staged.glob("lib/python3/dist-packages/lidar*.so"))
        shutil.copy2(module, target)
        library = build / "liblidar.so.1"
        shutil.copy2(library.resolve(), target.parent / library.name)


setup(version=project_version(), ext_modules=[Extension("lidar", sources=[])], cmdclass={"build_ext": CMakeBuild},
      packages=[], py_modules=[], options={"build": {"build_base": "build-pip"}}, zip_safe=False)
