"""The type stubs describe every public member of the blob and transfer classes and functions."""

import ast
import os

import _vyx

CLASSES = ("BlobRef", "Encoding", "ChunkingStrategy", "BandwidthClass", "MeshBlobAdapter", "AsyncMeshBlobAdapter",
           "TransferControl", "TransferHeader")
FUNCTIONS = ("register_filesystem_blob_adapter", "register_blob_adapter", "unregister_blob_adapter",
             "blob_adapter_registered", "blob_adapter_ids", "blob_publish", "blob_resolve", "async_blob_publish",
             "async_blob_resolve", "transfer_stream_id", "is_transfer_stream_id", "next_transfer_stream_id",
             "serve_blob_transfer", "fetch_blob", "fetch_blob_discovered", "store_dir", "fetch_dir")


def test_every_blob_member_has_a_stub():
    root = os.environ.get("VYX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
    tree = ast.parse(open(os.path.join(root, "python", "vyx", "__init__.pyi")).read())
    stubs = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    for name in CLASSES:
        declared = {n.name for n in stubs[name].body if isinstance(n, ast.FunctionDef)}
        public = {m for m in dir(getattr(_vyx, name)) if not m.startswith("_")}
        assert public <= declared, (name, public - declared)
    for name in FUNCTIONS + ("BlobError", "TransferError"):
        assert name in stubs, name
        assert getattr(_vyx, name).__doc__, name
