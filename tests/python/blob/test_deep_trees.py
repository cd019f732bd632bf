"""Trees deeper than a walk can hold in descriptors or on a thread's stack, stored by a holder
process of its own (its descriptor limit lowered to 256) and fetched here: the store succeeds,
and the fetch either rebuilds the tree or, where no file can be made at its depth, says so
before it builds anything."""

import json
import os
import resource
import subprocess
import sys

import pytest

import _vyx

PSK = "ab" * 32
FD_LIMIT = 256

# Stores the trees whose roots come on stdin, one per line, and answers with the reference or
# the error.
HOLDER = """
import json, sys
import _vyx

mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(mesh, store)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
for root in sys.stdin:
    try:
        print(json.dumps({"tree": _vyx.store_dir(mesh, store, root.strip()).encode().hex()}), flush=True)
    except _vyx.TransferError as e:
        print(json.dumps({"error": str(e)}), flush=True)
"""


def chain(top, depth):
    """`top`/d/d/.../d, `depth` directories below `top`, with the file "leaf" at the bottom;
    made through descriptors, since the deepest paths are longer than a path may be."""
    os.makedirs(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(leaf, b"at the bottom")
    os.close(leaf)
    os.close(fd)


@pytest.fixture(scope="module")
def holder(tmp_path_factory):
    trees = tmp_path_factory.mktemp("trees")
    # 1,500 levels fit a path below the destination; 10,000 are past what a thread's stack held
    # for a recursive walk.
    chain(trees / "fits", 1500)
    chain(trees / "deep", 10000)
    # Branches at several depths of chains longer than the walk keeps open, so that it comes
    # back up through directories it let go and walks their other subdirectories.
    for branch in ("a", "a/b", "a/b/c/d", "z"):
        for name in ("x", "y"):
            chain(trees / "branches" / branch / name, 40)
    fetcher = _vyx.VyxMesh("127.0.0.1:0", PSK)
    _vyx.serve_blob_transfer(fetcher, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
    fetcher.start()
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, PSK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT)))

    def store(root):
        proc.stdin.write(f"{root}\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        assert line, f"the holder ended storing {root} (exit status {proc.wait(10)})"
        out = json.loads(line)
        assert "error" not in out, out["error"]
        return _vyx.BlobRef.from_encoded(bytes.fromhex(out["tree"]))

    try:
        info = json.loads(proc.stdout.readline())
        proc.stdin.write(f"{fetcher.node_id}\n")
        proc.stdin.flush()
        fetcher.connect(info["addr"], info["key"], info["id"])
        assert proc.stdout.readline().strip() == "ready"
        yield fetcher, info["id"], store, trees
    finally:
        proc.kill()
        proc.wait(10)
        fetcher.shutdown()
        # rm walks any depth; the recursive removal pytest does of old temporary trees does not.
        subprocess.run(["rm", "-rf", str(trees)], check=True)


def test_a_tree_deeper_than_the_descriptors_a_process_may_hold_is_stored_and_fetched(holder):
    fetcher, holder_id, store, trees = holder
    tree = store(trees / "fits")
    dest = trees / "fetched"  # removed with the trees
    assert _vyx.fetch_dir(fetcher, holder_id, tree, str(dest)) == (1, len(b"at the bottom"))
    assert (dest / "/".join(["d"] * 1500) / "leaf").read_bytes() == b"at the bottom"


def test_a_walk_back_up_long_chains_finds_every_branch(holder):
    fetcher, holder_id, store, trees = holder
    tree = store(trees / "branches")
    dest = trees / "branches-fetched"
    _vyx.fetch_dir(fetcher, holder_id, tree, str(dest))

    def listing(root):
        return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root) for n in dirs + files)

    assert listing(dest) == listing(trees / "branches")
    assert len([p for p in listing(dest) if p.endswith("leaf")]) == 8


def test_a_tree_too_deep_to_rebuild_is_stored_and_its_fetch_refused_before_anything_is_made(holder):
    fetcher, holder_id, store, trees = holder
    tree = store(trees / "deep")
    parent = trees / "refused"
    parent.mkdir()
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_dir(fetcher, holder_id, tree, str(parent / "dest"))
    # The first entry past the limit is named: the tree's paths are sorted, so its directory.
    room = 4095 - len(str(parent / ".dest.fetch_0123456789abcdef" / "tree")) - 1
    entry = "/".join(["d"] * ((room + 3) // 2))
    assert str(e.value) == (f"dir transfer io: {entry}: a path of {len(entry)} bytes, and below this "
                            f"destination a path of at most {room} bytes can be made")
    assert list(parent.iterdir()) == []
