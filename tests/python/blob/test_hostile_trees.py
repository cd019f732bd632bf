"""Directory transfer against a file system that changes or refuses under it: a tree whose
directory is swapped for a link while it is stored, a file too large to be a blob, and
destinations that are full or read-only."""

import os
import pathlib
import subprocess
import threading
import time

import pytest

import _vyx
from blob_helpers import small_ref
from test_transfer import connected_pair


@pytest.fixture(scope="module")
def nodes():
    a, b = connected_pair()
    store_a = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "a")
    _vyx.serve_blob_transfer(a, store_a)
    _vyx.serve_blob_transfer(b, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "b"))
    yield a, b, store_a
    for n in (a, b):
        n.shutdown()


def test_a_directory_swapped_for_a_link_during_a_store_never_leads_outside_the_root(nodes, tmp_path):
    a, _, store = nodes
    src, outside, held = tmp_path / "src", tmp_path / "outside", tmp_path / "held"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f").write_bytes(b"public")
    outside.mkdir()
    (outside / "f").write_bytes(b"SECRET")
    (outside / "only-outside").write_bytes(b"SECRET")
    secret = small_ref(b"SECRET").hash.hex().encode()
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            os.rename(src / "sub", held)
            os.symlink(outside, src / "sub")
            os.unlink(src / "sub")
            os.rename(held, src / "sub")

    swapper = threading.Thread(target=swap)
    swapper.start()
    stored, leaked, errors = 0, [], set()
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                manifest = store.fetch(_vyx.store_dir(a, store, str(src)))
            except _vyx.TransferError as e:
                errors.add(str(e))
                continue
            stored += 1
            if secret in manifest or b"only-outside" in manifest:
                leaked.append(manifest)
    finally:
        stop.set()
        swapper.join()
    assert stored > 0
    assert leaked == []
    # A swap the call runs into names the entry it could not reach.
    assert all(e.startswith(f"dir transfer io: {src}/sub") for e in errors), errors


def test_a_sparse_file_larger_than_a_blob_is_refused_before_it_is_read(nodes, tmp_path):
    a, _, store = nodes
    (tmp_path / "ok").write_bytes(b"fine")
    with open(tmp_path / "huge", "wb") as f:
        f.truncate((16 << 30) + 1)
    started = time.monotonic()
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.store_dir(a, store, str(tmp_path))
    assert str(e.value) == (f"dir transfer blob: blob backend error: {tmp_path}/huge: "
                            "payload exceeds the 16 GiB blob size cap")
    assert time.monotonic() - started < 5  # reading 16 GiB of holes takes far longer


@pytest.fixture
def small_mount(tmp_path):
    point = tmp_path / "mnt"
    point.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(point)],
                                           capture_output=True).returncode != 0:
        pytest.skip("needs a tmpfs mount")
    yield point
    subprocess.run(["umount", "-l", str(point)], check=True)


@pytest.mark.parametrize("place, error", [
    ("full", "dir transfer io: big: No space left on device"),  # names the file it could not write
    ("read-only", "dir transfer io: Read-only file system"),
])
def test_a_fetch_to_a_full_or_read_only_place_fails_and_leaves_it_as_it_was(nodes, tmp_path, small_mount,
                                                                           place, error):
    a, b, store = nodes
    src = tmp_path / "src"
    src.mkdir()
    (src / "small").write_bytes(b"x" * 1000)
    (src / "big").write_bytes(os.urandom(3 << 20))  # more than the 1 MiB mount holds
    token = _vyx.store_dir(a, store, str(src))
    (small_mount / "old").mkdir()
    (small_mount / "old" / "keep").write_bytes(b"keep")
    if place == "read-only":
        subprocess.run(["mount", "-o", "remount,ro", str(small_mount)], check=True)
    for dest in (small_mount / "new", small_mount / "old"):
        with pytest.raises(_vyx.TransferError) as e:
            _vyx.fetch_dir(b, a.node_id, token, str(dest))
        assert str(e.value) == error
        assert os.listdir(small_mount) == ["old"]  # no staging tree left behind
        assert (small_mount / "old" / "keep").read_bytes() == b"keep"
