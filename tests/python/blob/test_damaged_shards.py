"""A persistent mesh blob store whose chunk files were damaged on disk: a Reed-Solomon tree reads
through and is repaired while enough shards survive, fails naming the loss when too few do, and
storing a damaged chunk's bytes again mends its file. A chunk linked to another's files, or stored
on a full disk, hands out no wrong bytes and overwrites nothing."""

import gc
import os
import shutil
import sys

import pytest

import _vyx
from blob_helpers import small_ref

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from small_disk import filled, tmpfs  # noqa: E402

CHUNK = 4 << 20
DATA = os.urandom(3 * CHUNK + 12345)  # one stripe: four data shards (the last short), two parity


def open_store(root):
    return _vyx.MeshBlobAdapter(_vyx.Rezaz(str(root)), "rs", persistent=True)


def chunk_dir(root, hex_hash):
    return root / "dorozivod" / "blob" / hex_hash


def flip(root, h):
    dat = chunk_dir(root, h) / "v0000000001" / "dat"
    b = bytearray(dat.read_bytes())
    b[len(b) // 2] ^= 1
    dat.write_bytes(b)


def remove(root, h):
    shutil.rmtree(chunk_dir(root, h))


def lose_dat(root, h):
    os.unlink(chunk_dir(root, h) / "v0000000001" / "dat")


def copy_of(other):
    """The chunk's files replaced by a copy of chunk `other`'s: a stale shard."""
    def act(root, h):
        shutil.rmtree(chunk_dir(root, h))
        shutil.copytree(chunk_dir(root, other), chunk_dir(root, h))
    return act


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    root = tmp_path_factory.mktemp("rs") / "orig"
    ref = open_store(root).store_stream_tree_from_bytes(DATA, encoding=_vyx.Encoding.reed_solomon(4, 2))
    gc.collect()
    data = [small_ref(DATA[i:i + CHUNK]).hash.hex() for i in range(0, len(DATA), CHUNK)]
    tree = ref.uri.removeprefix("mesh://")
    parity = sorted({p.name for p in (root / "dorozivod" / "blob").iterdir()} - set(data) - {tree})
    assert len(data) == 4 and len(parity) == 2
    return root, ref, data, parity


def repair_counts(report):
    return report["stripes_repaired"], report["chunks_restored"], report["stripes_unrecoverable"]


@pytest.mark.parametrize("name, damage, restored", [
    ("a data shard's file fails its checksum", lambda d, p: [(flip, d[1])], 1),
    ("a data shard's dat file is gone", lambda d, p: [(lose_dat, d[0])], 1),
    ("two data shards fail their checksums", lambda d, p: [(flip, d[0]), (flip, d[3])], 2),
    ("one shard damaged, one parity gone", lambda d, p: [(flip, d[2]), (remove, p[0])], 1),
    # Before, a held entry of another length refused the rebuilt shard, failing the whole repair.
    ("the short data shard's files hold a full one's bytes", lambda d, p: [(copy_of(d[0]), d[3])], 1),
    ("a full data shard's files hold the short one's bytes", lambda d, p: [(copy_of(d[3]), d[1])], 1),
])
def test_a_stripe_with_damaged_shard_files_reads_and_repairs(stored, tmp_path, name, damage, restored):
    orig, ref, data, parity = stored
    root = tmp_path / "copy"
    shutil.copytree(orig, root)
    for act, h in damage(data, parity):
        act(root, h)
    store = open_store(root)
    assert store.fetch_range(ref, 0, len(DATA)) == DATA, name
    assert repair_counts(store.repair_blob(ref)) == (1, restored, 0), name
    del store
    gc.collect()
    store = open_store(root)  # what the repair wrote is on disk
    assert store.repair_blob(ref)["stripes_already_healthy"] == 1, name
    assert store.fetch_range(ref, CHUNK - 7, 2 * CHUNK + 7) == DATA[CHUNK - 7:2 * CHUNK + 7], name


def test_a_stripe_damaged_beyond_its_parity_says_so_and_serves_nothing(stored, tmp_path):
    orig, ref, data, parity = stored
    root = tmp_path / "copy"
    shutil.copytree(orig, root)
    for h in (data[0], data[1], parity[1]):
        flip(root, h)
    store = open_store(root)
    with pytest.raises(_vyx.BlobError) as e:
        store.fetch_range(ref, 0, 10)
    text = str(e.value)
    assert text.startswith("blob backend error: erasure: stripe unrecoverable \u2014 3 chunks survive, need 4 (k); "
                           "lost 3 of 6; the first shard read failed: blob backend error: mesh blob: open chunk file: "
                           "io: damaged log: record 0 of "), text
    assert repair_counts(store.repair_blob(ref)) == (0, 0, 1)


def test_storing_a_damaged_chunk_again_mends_its_file(tmp_path):
    content = os.urandom(5000)
    ref = small_ref(content)
    open_store(tmp_path).store(ref, content)
    gc.collect()
    flip(tmp_path, ref.hash.hex())
    store = open_store(tmp_path)
    with pytest.raises(_vyx.BlobError, match="^blob backend error: mesh blob: open chunk file: io: damaged log: "):
        store.fetch(ref)
    store.store(ref, content)
    assert store.fetch(ref) == content
    del store
    gc.collect()
    assert open_store(tmp_path).fetch(ref) == content


@pytest.mark.parametrize("linked", ["chunk directory", "generation directory"])
@pytest.mark.parametrize("first", ["the linked chunk", "the chunk it leads to"])
def test_a_chunk_linked_to_another_chunks_files_never_hands_out_or_overwrites_that_chunk(tmp_path, linked, first):
    a, b = os.urandom(5000), os.urandom(5000)  # the same length: what a replacement would take
    ref_a, ref_b = small_ref(a), small_ref(b)
    store = open_store(tmp_path)
    store.store(ref_a, a)
    store.store(ref_b, b)
    del store
    gc.collect()
    dir_a, dir_b = chunk_dir(tmp_path, ref_a.hash.hex()), chunk_dir(tmp_path, ref_b.hash.hex())
    link = dir_a if linked == "chunk directory" else dir_a / "v0000000001"
    shutil.rmtree(link)
    os.symlink(dir_b if linked == "chunk directory" else dir_b / "v0000000001", link)
    store = open_store(tmp_path)
    if first == "the chunk it leads to":
        assert store.fetch(ref_b) == b
    if linked == "chunk directory":  # opened as the other chunk's log: its bytes fail this hash
        with pytest.raises(_vyx.BlobError, match=f"^blob hash mismatch \\(expected {ref_a.hash.hex()}, got "):
            store.fetch(ref_a)
        want = (f"blob backend error: mesh blob: replace damaged chunk: {link} is a symbolic link, "
                "and the bytes it leads to are another's; left as it is")
    else:  # a log refuses a generation that is a link
        want = (f"blob backend error: mesh blob: open chunk file: io: {link} is a symbolic link: a log's "
                "generation is a directory of its own; left as it is")
        with pytest.raises(_vyx.BlobError) as err:
            store.fetch(ref_a)
        assert str(err.value) == want
    with pytest.raises(_vyx.BlobError) as err:
        store.store(ref_a, a)
    assert str(err.value) == want
    assert store.fetch(ref_b) == b
    del store
    gc.collect()
    assert open_store(tmp_path).fetch(ref_b) == b


def test_a_chunk_the_full_disk_refuses_is_not_found_and_stored_once_there_is_room(tmp_path):
    with tmpfs(tmp_path / "mnt", size="1m") as mnt:
        kept, content = os.urandom(5000), os.urandom(200_000)
        kept_ref, ref = small_ref(kept), small_ref(content)
        store = open_store(mnt)
        store.store(kept_ref, kept)
        with filled(mnt, room=50_000):
            with pytest.raises(_vyx.BlobError) as err:
                store.store(ref, content)
            dat = chunk_dir(mnt, ref.hash.hex()) / "v0000000001" / "dat"
            assert str(err.value) == f"blob backend error: mesh blob: append chunk: io: write {dat}: No space left on device"
            with pytest.raises(_vyx.BlobError, match="^blob not found: mesh://"):
                store.fetch(ref)
            assert store.fetch(kept_ref) == kept
        store.store(ref, content)
        del store
        gc.collect()
        reopened = open_store(mnt)
        assert reopened.fetch(ref) == content and reopened.fetch(kept_ref) == kept
        del reopened
        gc.collect()


def test_a_repair_the_full_disk_cuts_short_says_so_and_the_next_one_finishes(stored, tmp_path):
    # Two data shards lost; the disk has room for one and a half.
    orig, ref, data, parity = stored
    with tmpfs(tmp_path / "mnt", size="80m") as mnt:
        root = mnt / "copy"
        shutil.copytree(orig, root)
        remove(root, data[0])
        remove(root, data[2])
        store = open_store(root)
        with filled(mnt, room=CHUNK + CHUNK // 2):
            with pytest.raises(_vyx.BlobError, match="No space left on device"):
                store.repair_blob(ref)
            assert store.fetch_range(ref, 0, len(DATA)) == DATA  # read through the stripe still
            held = [store.exists(small_ref(DATA[i * CHUNK:(i + 1) * CHUNK])) for i in (0, 2)]
            assert held == [True, False], held  # the first went in whole, the second not at all
        assert repair_counts(store.repair_blob(ref)) == (1, 1, 0)
        del store
        gc.collect()
        reopened = open_store(root)
        assert reopened.repair_blob(ref)["stripes_already_healthy"] == 1
        assert reopened.fetch_range(ref, 0, len(DATA)) == DATA
        del reopened
        gc.collect()
