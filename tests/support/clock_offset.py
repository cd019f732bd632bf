"""The library that offsets and steps a node process's wall clock (tests/support/clock_offset.c),
and the environment that preloads it into a child process."""

import os
import pathlib

import pytest


def clock_offset_env(offset_file):
    """The environment of a child whose real-time clock reads the true time plus the whole
    seconds written in `offset_file` (read again within 5 ms of a change); skips the test
    when the library is not built."""
    import _vyx
    lib = os.environ.get("VYX_CLOCK_OFFSET") or str(
        pathlib.Path(_vyx.__file__).resolve().parent.parent / "tests" / "libvyx_clock_offset.so")
    if not os.path.exists(lib):
        pytest.skip("the clock offset library is not built (tests/support/clock_offset.c)")
    return dict(os.environ, LD_PRELOAD=lib, VYX_CLOCK_OFFSET_FILE=str(offset_file))
