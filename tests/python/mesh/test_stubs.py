"""The type stubs describe every public method and property of the mesh classes."""

import ast
import os

import _vyx


def test_every_mesh_method_has_a_stub():
    root = os.environ.get("VYX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
    tree = ast.parse(open(os.path.join(root, "python", "vyx", "__init__.pyi")).read())
    stubs = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in ("VyxMesh", "VyxStream", "VyxStreamStats", "AsyncToolWatchIter", "AsyncVyxMesh", "AsyncVyxStream"):
        declared = {n.name for n in stubs[name].body if isinstance(n, ast.FunctionDef)} | {
            n.target.id for n in stubs[name].body if isinstance(n, ast.AnnAssign)}
        public = {m for m in dir(getattr(_vyx, name)) if not m.startswith("_")}
        assert public <= declared, (name, public - declared)
