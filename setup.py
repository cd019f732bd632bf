"""Builds `_vyx` with the project's CMake build and puts it beside the `vyx` package.

The version is the one the top-level CMakeLists.txt declares. Settings (environment):
  VYX_CMAKE_BUILD_DIR  an existing build tree to build `_vyx` in (reused as it is); by default a
                       private tree under setuptools' build_temp
  VYX_BUILD_JOBS       parallel compile jobs (default: the number of CPUs)
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*vyx\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt declares no project version")
    return match.group(1)


class CMakeBuild(build_ext):
    """Configures (once) and builds the `_vyx` target, then copies the module out."""

    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(os.environ.get("VYX_CMAKE_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        build_dir.mkdir(parents=True, exist_ok=True)
        if not (build_dir / "CMakeCache.txt").exists():
            self.run_command_line([
                "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release", "-DVYX_BENCH=OFF",
                f"-DPython_EXECUTABLE={sys.executable}",
            ])
        jobs = os.environ.get("VYX_BUILD_JOBS") or str(os.cpu_count() or 2)
        self.run_command_line(["cmake", "--build", str(build_dir), "--target", "_vyx", "-j", jobs])
        built = sorted((build_dir / "python").glob("_vyx*.so"))
        if not built:
            raise RuntimeError(f"the CMake build in {build_dir} produced no _vyx module")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)

    @staticmethod
    def run_command_line(args: list[str]) -> None:
        print("+", " ".join(args), flush=True)
        subprocess.run(args, check=True, env={**os.environ, "CCACHE_BASEDIR": str(ROOT)})


# setup.cfg points egg_info here; it must exist before setuptools looks.
(ROOT / "build-py").mkdir(exist_ok=True)

setup(
    version=project_version(),
    ext_modules=[Extension("_vyx", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
