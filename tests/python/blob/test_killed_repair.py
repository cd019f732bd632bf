"""A repair of a Reed-Solomon tree killed (SIGKILL) while it rebuilds and stores lost shards
leaves a store that the next process opens and repairs to the whole blob, and whose report
counts only what that repair wrote; a lost chunk of the tail stripe (no parity) is reported
unrecoverable, not merely skipped, while the blob cannot be read."""

import gc
import os
import random
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import _vyx
from blob_helpers import small_ref

CHUNK = 4 << 20
DATA = os.urandom(8 * CHUNK + 100)  # two full stripes of RS(4, 2) and a tail stripe of one chunk

# argv: the store's directory and the encoded reference. Prints "open", then repairs.
REPAIRER = textwrap.dedent("""
    import sys, _vyx
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(sys.argv[1]), "rs", persistent=True)
    ref = _vyx.BlobRef.from_encoded(bytes.fromhex(sys.argv[2]))
    print("open", flush=True)
    print(store.repair_blob(ref), flush=True)
""")


def open_store(root):
    return _vyx.MeshBlobAdapter(_vyx.Rezaz(str(root)), "rs", persistent=True)


def lose(root, hex_hash):
    shutil.rmtree(root / "dorozivod" / "blob" / hex_hash)


def data_chunk(i):
    return small_ref(DATA[i * CHUNK:(i + 1) * CHUNK]).hash.hex()


def report(walked, healthy, repaired, restored, unrecoverable):
    return {"stripes_walked": walked, "stripes_already_healthy": healthy, "stripes_repaired": repaired,
            "chunks_restored": restored, "stripes_unrecoverable": unrecoverable, "replicated_stripes_skipped": 1,
            "replicated_leaves_skipped": 0}


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    root = tmp_path_factory.mktemp("killed-repair")
    ref = open_store(root).store_stream_tree_from_bytes(DATA, encoding=_vyx.Encoding.reed_solomon(4, 2))
    gc.collect()
    return root, ref


def test_a_repair_killed_midway_leaves_a_store_the_next_repair_mends(stored, tmp_path):
    orig, ref = stored
    for round_ in range(6):
        root = tmp_path / str(round_)
        shutil.copytree(orig, root)
        for i in (0, 2, 5, 7):  # two data shards of each full stripe
            lose(root, data_chunk(i))
        child = subprocess.Popen([sys.executable, "-c", REPAIRER, str(root), ref.encode().hex()],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
        assert child.stdout.readline() == "open\n", child.communicate()[1][-400:]
        time.sleep(0.015 * (round_ + 1) * random.uniform(0.5, 1))  # a repair takes about 50 to 120 ms
        child.kill()
        child.wait(10)
        store = open_store(root)
        got = store.repair_blob(ref)
        # What the killed repair stored whole stays; the rest is rebuilt and counted here.
        assert got["stripes_unrecoverable"] == 0 and got["stripes_already_healthy"] + got["stripes_repaired"] == 2
        assert got["chunks_restored"] <= 4 and got["stripes_walked"] == 3, (round_, got)
        assert store.fetch_range(ref, 0, len(DATA)) == DATA, round_
        assert store.repair_blob(ref) == report(3, 2, 0, 0, 0), round_
        del store
        gc.collect()


def test_a_lost_tail_stripe_chunk_is_reported_unrecoverable(stored, tmp_path):
    orig, ref = stored
    root = tmp_path / "tail"
    shutil.copytree(orig, root)
    lose(root, small_ref(DATA[8 * CHUNK:]).hash.hex())
    lose(root, data_chunk(1))
    store = open_store(root)
    with pytest.raises(_vyx.BlobError):
        store.fetch_range(ref, 8 * CHUNK, len(DATA))
    assert store.repair_blob(ref) == report(3, 1, 1, 1, 1)
    assert store.repair_blob(ref) == report(3, 2, 0, 0, 1)
