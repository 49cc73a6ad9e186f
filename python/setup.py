"""pip install --no-build-isolation ./python

Builds the module through the project's own CMake build (the converter's
core, the module, the camera driver and the colour helper), with Debian's
setuptools and pybind11, and puts the two libraries beside the module, where
its RUNPATH finds them."""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(") and "VERSION" in line:
                return line.split("VERSION")[1].split()[0].strip(")")
    return "0.0.0"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # KSF2TIFF_CMAKE_BUILD: a build folder of the project to build in
        # (one already configured is reused); by default a folder of pip's.
        build = os.path.abspath(os.environ.get("KSF2TIFF_CMAKE_BUILD") or os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            "-DKSF_BUILD_TESTS=OFF", "-DKSF_BUILD_BENCH=OFF",
                            "-DPython3_EXECUTABLE=" + sys.executable], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "ksf2tiff_python", "orvix", "orvix_color"],
                       check=True)
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        shutil.copy2(glob.glob(os.path.join(build, "python", "ksf2tiff", "_core*.so"))[0],
                     self.get_ext_fullpath(ext.name))
        for library in ("liborvix64.so", "liborvix_helper_color_v2.so"):
            shutil.copy2(os.path.join(build, "bin", library), os.path.join(target, library))


setup(
    name="ksf2tiff",
    version=project_version(),
    description="Read KSF camera recordings as numpy, dask and xarray arrays, composed by the converter's own code",
    packages=["ksf2tiff"],
    package_dir={"ksf2tiff": "ksf2tiff"},
    ext_modules=[Extension("ksf2tiff._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy"],
    extras_require={"dask": ["dask"], "xarray": ["xarray", "dask"]},
    python_requires=">=3.9",
    zip_safe=False,
)
