"""What the blob tests share: references with the right content hash, and a dict-backed Python
adapter."""

import itertools

import _vyx

_ids = itertools.count()


class DictAdapter:
    """A plain Python blob store keyed by content hash."""

    def __init__(self):
        self.blobs = {}
        self.calls = []

    def store(self, blob_ref, data):
        self.calls.append(("store", blob_ref.uri))
        self.blobs[blob_ref.hash] = data

    def fetch(self, blob_ref):
        self.calls.append(("fetch", blob_ref.uri))
        return self.blobs[blob_ref.hash]

    def fetch_range(self, blob_ref, start, end):
        self.calls.append(("fetch_range", start, end))
        return self.blobs[blob_ref.hash][start:end]

    def exists(self, blob_ref):
        return blob_ref.hash in self.blobs


def fresh_id(prefix="t"):
    return f"{prefix}-{next(_ids)}"


class _Discard:
    def store(self, blob_ref, data):
        pass


_REF_ADAPTER = "test-ref-maker"


def small_ref(data: bytes, uri: str = "mesh://x") -> "_vyx.BlobRef":
    """A Small reference naming `data` (its BLAKE3 hash computed by the library)."""
    if not _vyx.blob_adapter_registered(_REF_ADAPTER):
        _vyx.register_blob_adapter(_REF_ADAPTER, _Discard())
    return _vyx.BlobRef.from_encoded(_vyx.blob_publish(_REF_ADAPTER, uri, data))


def varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def manifest_ref(chunks, total):
    """A Manifest reference listing (hash, declared size) pairs, declaring `total` bytes."""
    body = b"\x01\x01m\x00" + varint(len(chunks))
    for h, size in chunks:
        body += h + varint(size)
    return _vyx.BlobRef.from_encoded(b"\xb0\xb1\xb2\xb3\x02" + body + varint(total))


def manifest_of(pieces):
    """An encoded Manifest of `pieces` (each 4 MiB but the last) and their Small references."""
    refs = [small_ref(p, "mesh://piece") for p in pieces]
    return manifest_ref([(r.hash, len(p)) for r, p in zip(refs, pieces)], sum(map(len, pieces))), refs
