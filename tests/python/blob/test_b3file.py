"""vyx_b3file, the whole-process hasher the blob benchmark times, on a file cut shorter while it
hashes it: the file is mapped, and a mapping read past the file's new end faults."""

import ctypes
import os
import pathlib
import subprocess
import threading

import pytest

import _vyx
from blob_helpers import small_ref

TOOL = pathlib.Path(os.environ.get("VYX_B3FILE", pathlib.Path(_vyx.__file__).parent.parent / "bench" / "vyx_b3file"))


def test_a_file_cut_shorter_while_it_is_hashed_gets_the_digest_of_what_is_left(tmp_path):
    if not TOOL.exists():
        pytest.skip(f"{TOOL} is not built (make bench)")
    f = tmp_path / "shrinks"
    head = os.urandom(4096)
    with open(f, "wb") as out:
        out.write(head)
        out.write(os.urandom(256 << 20))
    libc = ctypes.CDLL(None, use_errno=True)
    in_open = 0x20
    watch = libc.inotify_init1(os.O_CLOEXEC)
    assert watch >= 0 and libc.inotify_add_watch(watch, bytes(f), in_open) >= 0
    # Cut as soon as the tool has opened the file, while it maps and hashes 256 MiB.
    cutter = threading.Thread(target=lambda: (os.read(watch, 4096), os.truncate(f, len(head))))
    cutter.start()
    try:
        run = subprocess.run([str(TOOL), str(f)], capture_output=True, timeout=60)
    finally:
        cutter.join(60)
        os.close(watch)
    assert run.returncode == 0, run
    assert run.stdout.decode() == small_ref(head).hash.hex() + "\n"
