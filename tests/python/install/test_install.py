"""Installs the C interface into a temporary prefix and the Python package into a fresh virtual
environment, then uses both from outside the source tree as a new user would."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import _vyx

SOURCE = Path(os.environ.get("VYX_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD = Path(_vyx.__file__).resolve().parent.parent
HERE = Path(__file__).resolve().parent
VERSION = re.search(r"project\(\s*vyx\s+VERSION\s+(\S+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)


def run(args, **kwargs):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{args}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", BUILD, "--prefix", prefix])
    return prefix


def libdir(prefix):
    return next(p.parent for p in prefix.rglob("libvyx.so"))


def test_install_lays_out_the_c_interface(prefix):
    lib = libdir(prefix)
    assert (lib / f"libvyx.so.{VERSION}").is_file()
    assert os.readlink(lib / "libvyx.so") == f"libvyx.so.{VERSION.split('.')[0]}"
    soname = run(["objdump", "-p", lib / f"libvyx.so.{VERSION}"])
    assert f"SONAME               libvyx.so.{VERSION.split('.')[0]}" in soname
    assert (prefix / "include" / "vyx" / "vyx.h").is_file()
    assert (lib / "pkgconfig" / "vyx.pc").is_file()
    assert (lib / "cmake" / "vyx" / "vyxConfig.cmake").is_file()


def test_c_program_builds_with_pkg_config(prefix, tmp_path, redis):
    env = {**os.environ, "PKG_CONFIG_PATH": str(libdir(prefix) / "pkgconfig")}
    assert run(["pkg-config", "--modversion", "vyx"], env=env).strip() == VERSION
    flags = run(["pkg-config", "--cflags", "--libs", "vyx"], env=env).split()
    exe = tmp_path / "hello"
    run(["cc", "-std=c11", "-Wall", "-Werror", SOURCE / "tests" / "install" / "hello.c", "-o", exe, *flags])
    out = run([exe, redis.url], env={**os.environ, "LD_LIBRARY_PATH": str(libdir(prefix))}, cwd=tmp_path)
    assert f"vyx {VERSION} round trip ok" in out


def test_c_program_builds_with_find_package(prefix, tmp_path, redis):
    build = tmp_path / "build"
    run(["cmake", "-S", SOURCE / "tests" / "install", "-B", build, "-G", "Ninja",
         f"-DCMAKE_PREFIX_PATH={prefix}", f"-DVYX_EXPECTED_VERSION={VERSION}"])
    run(["cmake", "--build", build])
    out = run([build / "hello_cmake", redis.url], env={**os.environ, "LD_LIBRARY_PATH": str(libdir(prefix))})
    assert "round trip ok" in out


def clean_env():
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    # Reuse the build tree the tests run from: `_vyx` is built already.
    env["VYX_CMAKE_BUILD_DIR"] = str(BUILD)
    return env


def test_pip_install_into_a_fresh_venv(tmp_path, redis):
    venv = tmp_path / "venv"
    # Debian's setuptools and wheel come from the system site: no package index is reached.
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", SOURCE], env=clean_env())
    out = run([python, HERE / "roundtrip.py", redis.url, VERSION], env=clean_env(), cwd=tmp_path)
    assert f"round trip ok {VERSION}" in out
    # The command line that a gateway's "approve_command" names.
    pins = tmp_path / "pins"
    pins.mkdir(mode=0o700)
    out = run([venv / "bin" / "vyx", "mcp", "pin", "--store", pins / "mcp-pins.json", "approve", "31/echo"],
              env=clean_env(), cwd=tmp_path)
    assert "approved 31/echo" in out


def test_wheel_holds_the_package_the_module_and_the_stubs(tmp_path):
    if subprocess.run([sys.executable, "-c", "import build"], capture_output=True).returncode != 0:
        pytest.skip("python3-build is not installed")
    run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", tmp_path, SOURCE],
        env=clean_env(), cwd=tmp_path)
    wheels = list(tmp_path.glob(f"vyx-{VERSION}-cp311-cp311-*.whl"))
    assert len(wheels) == 1, list(tmp_path.iterdir())
    names = set(zipfile.ZipFile(wheels[0]).namelist())
    assert {"vyx/__init__.py", "vyx/__init__.pyi", "vyx/py.typed"} <= names
    assert any(re.fullmatch(r"_vyx\.cpython-311-x86_64-linux-gnu\.so", n) for n in names), names
