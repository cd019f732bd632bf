"""A fetch_dir that replaced an old tree and has returned survives a power cut: the new tree is on
the disk, under the destination's name, before the fetch says it is done. Without that the
journal kept the new names and sizes over files whose data never reached the disk (every file
empty), and the old tree was gone too. A tree fetched to a new name is not flushed, as a
download is not: a power cut can lose only what that fetch wrote."""

import os
import pathlib
import random
import sys
import time

import pytest

import _vyx
from test_transfer import connected_pair

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from small_disk import cut_power, ext4_image  # noqa: E402


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A holder serving a tree of 20 files of 100 kB and a small one in a subdirectory, and a
    fetching node."""
    root = tmp_path_factory.mktemp("tree") / "src"
    (root / "sub").mkdir(parents=True)
    for i in range(20):
        (root / f"f{i}").write_bytes(random.Random(i).randbytes(100_000))
    (root / "sub" / "small").write_bytes(b"hello")
    holder, fetcher = connected_pair()
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
    _vyx.serve_blob_transfer(holder, store)
    _vyx.serve_blob_transfer(fetcher, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
    yield holder, fetcher, _vyx.store_dir(holder, store, str(root)), root
    for n in (holder, fetcher):
        n.shutdown()


def content(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(pathlib.Path(root).rglob("*")) if p.is_file()}


@pytest.mark.parametrize("commit_secs, wait_secs", [
    (600, 0),  # nothing committed by the journal itself
    (1, 4),  # names and sizes committed by the journal, the data not: every file came back empty
])
def test_a_fetched_tree_that_replaced_one_is_whole_after_a_power_cut(served, tmp_path, commit_secs, wait_secs):
    holder, fetcher, ref, root = served
    with ext4_image(tmp_path, size="64M", commit_secs=commit_secs) as (point, device):
        dest = point / "dest"
        (dest / "d").mkdir(parents=True)
        (dest / "d" / "old").write_bytes(b"old content")
        os.sync()
        _vyx.fetch_dir(fetcher, holder.node_id, ref, str(dest))
        time.sleep(wait_secs)
        cut_power(point, device)
        assert dest.is_dir(), "the destination is missing after a fetch that returned"
        assert content(dest) == content(root)
