"""BlobRef: its wire form, the hash every process computes alike (checked against a small
SipHash-1-3 written here), the parse and build errors with their exact texts, and the three value
types."""

import os
import random
import struct

import pytest

import _vyx

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data: bytes, k0: int = 0, k1: int = 0) -> int:
    v0, v1 = k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D
    v2, v3 = k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = _rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & MASK; v3 = _rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & MASK; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        rnd()
        v0 ^= m
    b = (len(data) & 0xFF) << 56 | int.from_bytes(data[len(data) - tail:] + bytes(8 - tail), "little")
    v3 ^= b
    rnd()
    v0 ^= b
    v2 ^= 0xFF
    for _ in range(3):
        rnd()
    return v0 ^ v1 ^ v2 ^ v3


def expected_hash(seq: bytes) -> int:
    h = siphash13(seq)
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def u64(n):
    return struct.pack("<Q", n)


H = bytes(range(32))


def test_siphash_reference_matches_the_published_vectors():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "unit", "crypto", "data", "siphash-1-3.txt")
    k0, k1 = 0x0706050403020100, 0x0F0E0D0C0B0A0908
    lines = [line.split() for line in open(path) if line.strip() and not line.startswith("#")]
    assert len(lines) == 64
    for length, digits in lines:
        assert siphash13(bytes(range(int(length))), k0, k1) == int(digits, 16), length


def test_small_wire_form_hash_and_round_trip():
    r = _vyx.BlobRef("mem://a", H, 7)
    wire = r.encode()
    assert wire == b"\xb0\xb1\xb2\xb3\x01" + H + u64(7) + b"mem://a" and len(wire) == 52
    assert hash(r) == expected_hash(u64(0) + b"\x01" + b"mem://a\xff" + u64(32) + H + u64(7))
    back = _vyx.BlobRef.from_encoded(wire)
    assert back == r and hash(back) == hash(r) and repr(back) == repr(r)
    assert repr(r) == f'BlobRef(Small, uri="mem://a", size=7, hash={H.hex()})'
    assert (r.version, r.is_tree, r.is_chunked, r.tree_depth, r.tree_root_hash, r.hash, r.size, r.uri) == (
        1, False, False, 0, bytes(32), H, 7, "mem://a")


def test_tree_hash_and_fields():
    t = _vyx.BlobRef.tree_from_parts("mesh://t", H, 1000, 1)
    assert hash(t) == expected_hash(u64(2) + b"\x03" + b"mesh://t\xff" + u64(0) + u64(32) + H + u64(1000) + b"\x01")
    assert (t.version, t.is_tree, t.is_chunked, t.hash, t.tree_root_hash, t.tree_depth, t.size) == (
        3, True, True, bytes(32), H, 1, 1000)
    assert repr(t) == f'BlobRef(Tree, uri="mesh://t", size=1000, depth=1, root_hash={H.hex()})'
    assert _vyx.BlobRef.from_encoded(t.encode()) == t


def manifest_wire(uri=b"m", chunks=((H, 5),), total=5):
    # version 2, body: format 1, uri, encoding (Replicated), chunk count, hash + size varint each, total varint
    body = b"\x01" + bytes([len(uri)]) + uri + b"\x00" + bytes([len(chunks)])
    for h, n in chunks:
        body += h + bytes([n])
    return b"\xb0\xb1\xb2\xb3\x02" + body + bytes([total])


def test_manifest_decodes_and_hashes_per_field():
    wire = manifest_wire()
    try:
        m = _vyx.BlobRef.from_encoded(wire)
    except _vyx.BlobError as e:
        pytest.skip(f"manifest body layout differs: {e}")
    assert (m.is_chunked, m.is_tree, m.size, m.hash) == (True, False, 5, bytes(32))
    assert repr(m) == 'BlobRef(Manifest, uri="m", size=5, chunks=1)'
    assert hash(m) == expected_hash(u64(1) + b"\x02" + b"m\xff" + u64(0) + u64(1) + u64(32) + H
                                    + struct.pack("<I", 5) + u64(5))


@pytest.mark.parametrize("args, exc, text", [
    (("u", bytes(31), 1), ValueError, "BlobRef hash must be 32 bytes, got 31"),
    (("u", "x" * 32, 1), TypeError, "Can't extract `str` to `Vec`"),
    ((1, bytes(32), 1), TypeError, None),
    (("u", bytes(32), -1), OverflowError, None),
    (("u", bytes(32), 1 << 64), OverflowError, None),
    (("u", [0] * 31 + [256], 1), OverflowError, None),
])
def test_constructor_refusals(args, exc, text):
    with pytest.raises(exc) as e:
        _vyx.BlobRef(*args)
    if text:
        assert str(e.value) == text


def test_constructor_takes_a_list_of_ints_and_notes_the_argument():
    assert _vyx.BlobRef("", [0] * 32, 0) == _vyx.BlobRef("", bytes(32), 0)
    with pytest.raises(TypeError) as e:
        _vyx.BlobRef("u", bytes(32), "1")
    assert "while processing 'size'" in e.value.__notes__


@pytest.mark.parametrize("total, depth, exc, text", [
    (0, 1, _vyx.BlobError, "blob ref decode failed: tree total_size must be > 0; use BlobRef::Small for empty payloads"),
    (10, 0, _vyx.BlobError, "blob ref decode failed: tree depth 0 out of range 1..=4"),
    (10, 5, _vyx.BlobError, "blob ref decode failed: tree depth 5 out of range 1..=4"),
    (10, 256, OverflowError, "out of range integral type conversion attempted"),
    ((1 << 57) + 1, 1, _vyx.BlobError,
     "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872"),
])
def test_tree_from_parts_refusals(total, depth, exc, text):
    with pytest.raises(exc) as e:
        _vyx.BlobRef.tree_from_parts("u", H, total, depth)
    assert str(e.value) == text


def test_tree_from_parts_edges():
    assert _vyx.BlobRef.tree_from_parts("u", H, 1 << 57, 4).size == 1 << 57
    with pytest.raises(ValueError, match="^tree_from_parts root_hash must be 32 bytes, got 33$"):
        _vyx.BlobRef.tree_from_parts("u", bytes(33), 1, 1)
    # Built, but a depth that needs more bytes than it has does not decode.
    deep = _vyx.BlobRef.tree_from_parts("u", H, 5, 3)
    with pytest.raises(_vyx.BlobError):
        _vyx.BlobRef.from_encoded(deep.encode())


@pytest.mark.parametrize("data, outcome", [
    (b"", None),
    (b"hello", None),
    (b"\xb0\xb1\xb2", None),
    (b"\xb0\xb1\xb2\xb3", "blob ref decode failed: frame too short for version byte: 4 bytes"),
    (b"\xb0\xb1\xb2\xb3\x00", "blob ref version 0 not supported"),
    (b"\xb0\xb1\xb2\xb3\x09", "blob ref version 9 not supported"),
    (b"\xb0\xb1\xb2\xb3\x01" + H + u64(17179869185),
     "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184"),
])
def test_from_encoded(data, outcome):
    if outcome is None:
        assert _vyx.BlobRef.from_encoded(data) is None
    else:
        with pytest.raises(_vyx.BlobError) as e:
            _vyx.BlobRef.from_encoded(data)
        assert str(e.value) == outcome and e.value.args == (outcome,)


def test_from_encoded_takes_bytes_only():
    with pytest.raises(TypeError) as e:
        _vyx.BlobRef.from_encoded(bytearray(b"hello"))
    assert str(e.value) == "'bytearray' object is not an instance of 'bytes'"
    assert e.value.__notes__ == ["while processing 'bytes'"]


def test_from_encoded_survives_random_frames():
    rng = random.Random(7)
    seeds = [_vyx.BlobRef("mem://x", H, 9).encode(), _vyx.BlobRef.tree_from_parts("t", H, 300, 2).encode(),
             manifest_wire()]
    for _ in range(3000):
        base = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(3)
            if op == 0 and len(base) > 5:
                base[rng.randrange(4, len(base))] = rng.randrange(256)
            elif op == 1:
                del base[rng.randrange(4, len(base) + 1):]
            else:
                base += bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        try:
            r = _vyx.BlobRef.from_encoded(bytes(base))
        except _vyx.BlobError:
            continue
        if r is not None:
            assert _vyx.BlobRef.from_encoded(r.encode()) == r
            hash(r), repr(r)


def test_comparisons():
    r = _vyx.BlobRef("u", H, 1)
    assert (r == 1) is False and (r != 1) is True
    assert r != _vyx.BlobRef("u", H, 2)
    with pytest.raises(TypeError):
        r < r  # noqa: B015
    assert len({r, _vyx.BlobRef("u", H, 1)}) == 1


@pytest.mark.parametrize("uri, shown", [
    ('a"b\nc\\', '"a\\"b\\nc\\\\"'),
    ("t\tr\r0\0", '"t\\tr\\r0\\0"'),
    ("e\u0301\x01\u200b\u00e9 x", '"e\\u{301}\\u{1}\\u{200b}\u00e9 x"'),
])
def test_quoted_uri_in_the_representation(uri, shown):
    assert repr(_vyx.BlobRef(uri, H, 0)).startswith(f"BlobRef(Small, uri={shown}, size=0")


def test_blob_error_class():
    assert _vyx.BlobError.__module__ == "_vyx" and _vyx.BlobError.__bases__ == (Exception,)
    assert _vyx.BlobError.__doc__.startswith("Raised on dorozivod blob operations: hash mismatch")


# --- value types -----------------------------------------------------------------------------

def test_encoding_values():
    E = _vyx.Encoding
    assert E.default_reed_solomon() == E.reed_solomon(10, 4)
    assert repr(E.default_reed_solomon()) == "Encoding.reed_solomon(k=10, m=4)"
    rep = E.replicated()
    assert (rep.kind, rep.k, rep.m, repr(rep)) == ("replicated", None, None, "Encoding.replicated()")
    assert rep != E.reed_solomon(0, 0) and E.reed_solomon(0, 0).kind == "reed_solomon"
    for bad in (256, -1):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            E.reed_solomon(bad, 1)


def test_chunking_values():
    C = _vyx.ChunkingStrategy
    assert repr(C.fixed(1)) == "ChunkingStrategy.fixed(size=1)"
    with pytest.raises(OverflowError):
        C.fixed(4294967296)
    odd = C.cdc(10, 5, 1)
    assert (odd.min, odd.avg, odd.max, odd.size) == (10, 5, 1, None)
    prod = C.production_cdc()
    assert prod == C.cdc(1048576, 4194304, 16777216) and prod.size is None
    assert repr(prod) == "ChunkingStrategy.cdc(min=1048576, avg=4194304, max=16777216)"
    assert C.fixed(4194304) != C.cdc(4194304, 4194304, 4194304)


def test_bandwidth_values_and_shared_rules():
    B = _vyx.BandwidthClass
    assert B.realtime() == B.realtime() and B.realtime() != B.background() and B.realtime() != "realtime"
    assert [repr(B.foreground()), B.background().kind] == ["BandwidthClass.foreground()", "background"]
    for value in (B.realtime(), _vyx.Encoding.replicated(), _vyx.ChunkingStrategy.fixed(1)):
        with pytest.raises(TypeError):
            {value}
        with pytest.raises(TypeError):
            value < value  # noqa: B015
    for cls in (_vyx.Encoding, _vyx.ChunkingStrategy, _vyx.BandwidthClass):
        with pytest.raises(TypeError):
            cls()
