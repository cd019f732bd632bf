"""Blob transfer from Python: the message classes byte for byte, stream ids, and two nodes on
loopback serving and fetching blobs and directory trees."""

import os
import pathlib
import threading

import pytest

import _vyx
from blob_helpers import manifest_of, manifest_ref, small_ref, varint

PSK = "ab" * 32
H = bytes(range(32))
TC, TH = _vyx.TransferControl, _vyx.TransferHeader


def test_control_frames():
    r = TC.request(list(range(32)))
    assert r.hash == H and r.encode() == b"\x00" + H and len(r.encode()) == 33
    assert TC.decode(r.encode() + b"tail") == r
    assert repr(r) == "Request { hash: [" + ", ".join(str(i) for i in range(32)) + "] }"
    for bad in (bytes(31), bytes(33)):
        with pytest.raises(ValueError, match="^hash must be exactly 32 bytes$"):
            TC.request(bad)
    with pytest.raises(TypeError):
        TC.request("x" * 32)
    for data in (b"\x01" + H, b"", b"\x00" + bytes(31)):
        with pytest.raises(ValueError, match="^decode failed: "):
            TC.decode(data)
    with pytest.raises(TypeError) as e:
        TC.decode(bytearray(b"\x00" + H))
    assert e.value.__notes__ == ["while processing 'bytes'"]
    assert TC.decode(b"\x80\x00" + H) == r  # a non-canonical index that still fits


@pytest.mark.parametrize("header, wire", [
    (TH.found(0), b"\x00\x00"),
    (TH.found(300), b"\x00\xac\x02"),
    (TH.found((1 << 64) - 1), b"\x00" + b"\xff" * 9 + b"\x01"),
    (TH.not_found(), b"\x01"),
])
def test_header_frames(header, wire):
    assert header.encode() == wire and TH.decode(wire) == header


def test_header_values():
    assert TH.decode(b"\x01\xff") == TH.not_found()
    for bad in (b"\x02", b"\x00"):
        with pytest.raises(ValueError, match="^decode failed: "):
            TH.decode(bad)
    f = TH.found(0)
    assert (f.is_found, f.total_len) == (True, 0) and f != TH.not_found()
    assert (TH.not_found().is_found, TH.not_found().total_len) == (False, None)
    assert TH.found(7) == TH.found(7) != TH.found(8)
    assert (repr(TH.found(7)), repr(TH.not_found())) == ("Found { total_len: 7 }", "NotFound")
    with pytest.raises(OverflowError):
        TH.found(-1)
    for v in (TH.found(1), TC.request(H)):
        with pytest.raises(TypeError):
            hash(v)
    for cls in (TC, TH):
        with pytest.raises(TypeError):
            cls()


def test_stream_ids():
    assert _vyx.transfer_stream_id((1 << 64) - 1) == 0x2000_FFFF_FFFF_FFFF
    assert _vyx.transfer_stream_id(0) == _vyx.transfer_stream_id(1 << 48) == 0x2000_0000_0000_0000
    assert _vyx.is_transfer_stream_id(0xE000_0000_0000_0000)
    assert not _vyx.is_transfer_stream_id(0x2001_0000_0000_0000) and not _vyx.is_transfer_stream_id(0)
    a, b = _vyx.next_transfer_stream_id(), _vyx.next_transfer_stream_id()
    assert (b & 0xFFFF_FFFF_FFFF) > (a & 0xFFFF_FFFF_FFFF) and _vyx.is_transfer_stream_id(a)
    with pytest.raises(OverflowError) as e:
        _vyx.transfer_stream_id(-1)
    assert e.value.__notes__ == ["while processing 'nonce'"]
    assert _vyx.TransferError.__bases__ == (Exception,) and _vyx.TransferError.__module__ == "_vyx"


def connected_pair():
    a = _vyx.VyxMesh("127.0.0.1:0", PSK)
    b = _vyx.VyxMesh("127.0.0.1:0", PSK)
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)
    a.start()
    b.start()
    return a, b


@pytest.fixture(scope="module")
def nodes():
    a, b = connected_pair()
    store_a = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "a")
    store_b = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "b")
    yield a, b, store_a, store_b
    for n in (a, b):
        n.shutdown()


def test_fetch_needs_an_engine_then_serves_both_ways(nodes):
    a, b, store_a, store_b = nodes
    data = os.urandom(20000)
    ref = small_ref(data, "mesh://blob")
    store_a.store(ref, data)
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_blob(b, a.node_id, ref)
    assert str(e.value) == "blob backend error: blob transfer: engine not installed (serve_blob_transfer?)"
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_blob_discovered(b, ref)
    assert str(e.value).startswith("blob not found: blob transfer: no connected peer served mesh://")
    _vyx.serve_blob_transfer(a, store_a)
    _vyx.serve_blob_transfer(a, store_a)  # again: still serving
    _vyx.serve_blob_transfer(b, store_b)
    assert _vyx.fetch_blob(b, a.node_id, ref) == data
    assert _vyx.fetch_blob_discovered(b, ref) == data
    missing = small_ref(b"nobody holds this")
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_blob(b, a.node_id, missing)
    assert str(e.value) == "blob not found: transfer: holder NotFound"


def test_tree_refused_before_any_traffic(nodes):
    a, b, *_ = nodes
    tree = _vyx.BlobRef.tree_from_parts("t", H, 10, 1)
    for call in (lambda: _vyx.fetch_blob(b, a.node_id, tree), lambda: _vyx.fetch_blob_discovered(b, tree)):
        with pytest.raises(_vyx.TransferError) as e:
            call()
        assert str(e.value) == "blob backend error: transfer: BlobRef::Tree not supported by the transport bindings"


def test_argument_refusals(nodes):
    a, b, store_a, _ = nodes
    with pytest.raises(OverflowError) as e:
        _vyx.fetch_blob(b, -1, small_ref(b"x"))
    assert e.value.__notes__ == ["while processing 'holder_id'"]
    with pytest.raises(TypeError) as e:
        _vyx.serve_blob_transfer(a, _vyx.AsyncMeshBlobAdapter(store_a))
    assert e.value.__notes__ == ["while processing 'adapter'"]
    with pytest.raises(TypeError):
        _vyx.store_dir(a, store_a, pathlib.Path("/tmp"))


def make_tree(root: pathlib.Path):
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "a.txt").write_bytes(b"alpha")
    (root / "sub" / "b.bin").write_bytes(os.urandom(70000))
    (root / "sub" / "deep" / "empty").write_bytes(b"")
    os.symlink("a.txt", root / "link")
    return 3, 5 + 70000


def test_directory_round_trip(nodes, tmp_path):
    a, b, store_a, _ = nodes
    src = tmp_path / "src"
    src.mkdir()
    files, size = make_tree(src)
    token = _vyx.store_dir(a, store_a, str(src))
    assert isinstance(token, _vyx.BlobRef)
    dest = tmp_path / "dest"
    assert _vyx.fetch_dir(b, a.node_id, token, str(dest)) == (files, size)
    assert (dest / "sub" / "b.bin").read_bytes() == (src / "sub" / "b.bin").read_bytes()
    assert os.readlink(dest / "link") == "a.txt"
    with pytest.raises(_vyx.TransferError, match="^dir transfer io: "):
        _vyx.store_dir(a, store_a, str(tmp_path / "absent"))


def test_a_file_of_several_chunks_takes_the_room_of_its_bytes_alone(nodes, tmp_path):
    # Its blocks are allocated ahead of its writes: none may be left past its end.
    a, b, store_a, store_b = nodes
    _vyx.serve_blob_transfer(a, store_a)
    _vyx.serve_blob_transfer(b, store_b)
    src = tmp_path / "src"
    src.mkdir()
    body = os.urandom((9 << 20) + 5)
    (src / "big.bin").write_bytes(body)
    token = _vyx.store_dir(a, store_a, str(src))
    dest = tmp_path / "dest"
    assert _vyx.fetch_dir(b, a.node_id, token, str(dest)) == (1, len(body))
    assert (dest / "big.bin").read_bytes() == body
    st = os.stat(dest / "big.bin")
    assert st.st_size == len(body)
    assert st.st_blocks * 512 < len(body) + st.st_blksize


def test_every_way_a_chunk_reaches_the_file_leaves_the_same_bytes(nodes, tmp_path):
    # Full chunks are written by the threads that hash them; a tail of 100 KiB is handed on
    # from the receive thread, one of 100 bytes only with its result; an empty file has none.
    a, b, store_a, store_b = nodes
    _vyx.serve_blob_transfer(a, store_a)
    _vyx.serve_blob_transfer(b, store_b)
    src = tmp_path / "src"
    src.mkdir()
    sizes = {"whole": 8 << 20, "kib_tail": (8 << 20) + 102400, "byte_tail": (4 << 20) + 100, "one": 1 << 20,
             "empty": 0}
    bodies = {name: os.urandom(n) for name, n in sizes.items()}
    for name, body in bodies.items():
        (src / name).write_bytes(body)
    token = _vyx.store_dir(a, store_a, str(src))
    dest = tmp_path / "dest"
    for _ in range(2):  # the second time into the blocks the first gave back
        assert _vyx.fetch_dir(b, a.node_id, token, str(dest)) == (len(sizes), sum(sizes.values()))
        for name, body in bodies.items():
            assert (dest / name).read_bytes() == body, name


def test_directory_functions_on_a_node_without_an_engine_and_after_shutdown(tmp_path):
    a, b = connected_pair()
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "lone")
    try:
        (tmp_path / "f").write_bytes(b"x")
        token = _vyx.store_dir(a, store, str(tmp_path))
        with pytest.raises(_vyx.TransferError) as e:
            _vyx.fetch_dir(b, a.node_id, token, str(tmp_path / "out"))
        assert str(e.value).startswith("dir transfer blob: blob backend error: blob transfer: engine not installed")
    finally:
        a.shutdown()
        b.shutdown()
    assert isinstance(_vyx.store_dir(a, store, str(tmp_path)), _vyx.BlobRef)  # needs no node
    for call in (lambda: _vyx.fetch_dir(a, 1, token, str(tmp_path / "o")), lambda: _vyx.fetch_blob(a, 1, token),
                 lambda: _vyx.fetch_blob_discovered(a, token), lambda: _vyx.serve_blob_transfer(a, store)):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


def vm_peak_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmPeak:"):
            return int(line.split()[1])
    return 0


def forged_manifest(chunks):
    """A Manifest of `chunks` 4 MiB chunks under hashes nobody holds."""
    body = b"\x01\x01f\x00" + varint(chunks)
    for i in range(chunks):
        body += i.to_bytes(32, "little") + varint(4 << 20)
    return _vyx.BlobRef.from_encoded(b"\xb0\xb1\xb2\xb3\x02" + body + varint(chunks << 22))


def test_a_forged_manifest_reserves_nothing_like_its_declared_size(nodes):
    a, b, store_a, store_b = nodes
    _vyx.serve_blob_transfer(a, store_a)
    _vyx.serve_blob_transfer(b, store_b)
    forged = forged_manifest(4096)
    assert forged.size == 16 << 30
    before = vm_peak_kib()
    with pytest.raises(_vyx.TransferError, match="^blob not found: transfer: holder NotFound$"):
        _vyx.fetch_blob(b, a.node_id, forged)
    # Under a quarter of the declared 16 GiB more at the peak. The pulls' blocks are faulted in on
    # the blocking pool, and on a loaded machine it starts threads of its own for them, each
    # reserving a malloc arena of 64 MiB: that alone added 1.0-1.4 GiB in runs beside seven
    # other copies of this test.
    assert vm_peak_kib() - before < 4 << 20


def test_manifest_fetch_chunk_by_chunk_and_a_missing_middle_chunk(nodes):
    a, b, _, store_b = nodes
    holder = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
    _vyx.serve_blob_transfer(a, holder)
    _vyx.serve_blob_transfer(b, store_b)
    pieces = [os.urandom(4 << 20), os.urandom(4 << 20), b"tail"]
    manifest, refs = manifest_of(pieces)
    assert manifest.is_chunked and not manifest.is_tree and manifest.size == (8 << 20) + 4
    holder.store(refs[0], pieces[0])
    holder.store(refs[2], pieces[2])
    with pytest.raises(_vyx.TransferError, match="^blob not found: transfer: holder NotFound$"):
        _vyx.fetch_blob(b, a.node_id, manifest)
    holder.store(refs[1], pieces[1])
    assert _vyx.fetch_blob(b, a.node_id, manifest) == b"".join(pieces)
    assert _vyx.fetch_blob_discovered(b, manifest) == b"".join(pieces)


@pytest.mark.parametrize("sizes, declared", [
    ([1 << 20, 1 << 20], [4 << 20, 1]),  # the whole declares more than comes: it ends short
    ([4 << 20, 3 << 20], [4 << 20, 1 << 20]),  # the last chunk does not fit in what is left
    # a chunk that comes short leaves the ones after it to be moved down from their places
    ([3 << 20, 4 << 20, 2 << 20], [4 << 20, 4 << 20, 2 << 20]),
])
def test_a_manifest_whose_chunk_sizes_are_wrong_still_gives_the_bytes_that_came(nodes, sizes, declared):
    a, b, _, store_b = nodes
    holder = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "sizes")
    _vyx.serve_blob_transfer(a, holder)
    _vyx.serve_blob_transfer(b, store_b)
    pieces = [os.urandom(n) for n in sizes]
    refs = [small_ref(p, "mesh://piece") for p in pieces]
    for r, p in zip(refs, pieces):
        holder.store(r, p)
    manifest = manifest_ref([(r.hash, d) for r, d in zip(refs, declared)], sum(declared))
    assert _vyx.fetch_blob(b, a.node_id, manifest) == b"".join(pieces)


def text(s):
    b = s.encode()
    return varint(len(b)) + b


@pytest.mark.parametrize("chunks", [65, 4096])  # 260 MiB, past the cap of a whole-blob read; 16 GiB
def test_a_manifest_over_the_bulk_fetch_cap_is_refused_before_it_is_pulled(nodes, tmp_path, chunks):
    a, b, store_a, store_b = nodes
    _vyx.serve_blob_transfer(a, store_a)
    _vyx.serve_blob_transfer(b, store_b)
    piece = os.urandom(4 << 20)
    ref = small_ref(piece)
    store_a.store(ref, piece)
    forged = manifest_ref([(ref.hash, 4 << 20)] * chunks, chunks << 22)  # one real chunk, listed again and again
    before = vm_peak_kib()
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_dir(b, a.node_id, forged, str(tmp_path / "dest"))
    assert str(e.value) == ("dir transfer blob: blob backend error: mesh blob: Manifest total_size "
                            f"{chunks << 22} exceeds bulk-fetch cap 268435456")
    assert vm_peak_kib() - before < 64 << 10  # nothing of it was pulled
    assert list(tmp_path.iterdir()) == []


def file_entry(path, ref):
    blob = ref.encode()
    return text(path) + b"\x00" + varint(0o100644) + varint(len(blob)) + blob


@pytest.mark.parametrize("entries, unsafe", [
    # Cut at the NUL, both would write the file `a` (and pass the check for repeated paths).
    (lambda f: [file_entry("a\0x", f), file_entry("a\0y", f)], "a\\0x"),
    (lambda f: [text("l") + b"\x02" + text("f\0/etc/passwd")], "f\\0/etc/passwd"),
])
def test_a_nul_in_a_manifest_path_or_link_target_is_unsafe(nodes, tmp_path, entries, unsafe):
    a, b, store_a, store_b = nodes
    _vyx.serve_blob_transfer(a, store_a)
    content = b"x" * 4500
    f = small_ref(content)
    store_a.store(f, content)
    listed = entries(f)
    manifest = b"\x01" + varint(len(listed)) + b"".join(listed)
    ref = small_ref(manifest)
    store_a.store(ref, manifest)
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_dir(b, a.node_id, ref, str(tmp_path / "dest"))
    assert str(e.value) == f'dir transfer: unsafe manifest path "{unsafe}"'
    assert list(tmp_path.iterdir()) == []
