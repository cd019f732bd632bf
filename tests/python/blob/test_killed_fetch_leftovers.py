"""A fetch_dir whose process is killed with SIGKILL at each moment of its work (files arriving,
the old tree just swapped out, the old tree half removed, and, on a file system without an
atomic exchange, between the two renames), then a fetch to the same destination: the
destination is whole at every kill, and the later fetch leaves the new tree and nothing beside
it. A live fetch's staging directory is kept while another fetch to its destination runs, and
links and files planted at staging names are not followed."""

import hashlib
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import pytest

import _vyx
from test_transfer import PSK, connected_pair


FETCHER = """
import json, sys
import _vyx

holder = json.loads(sys.argv[2])
mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
_vyx.serve_blob_transfer(mesh, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(holder["id"])
mesh.start()
print("connected", flush=True)
_vyx.fetch_dir(mesh, holder["id"], _vyx.BlobRef.from_encoded(bytes.fromhex(holder["tree"])), sys.argv[3])
print("done", flush=True)
"""


def pause_library():
    path = os.environ.get("VYX_RENAME_PAUSE") or str(
        pathlib.Path(_vyx.__file__).resolve().parent.parent / "tests" / "libvyx_rename_pause.so")
    if not os.path.exists(path):
        pytest.skip("the rename pause library is not built (tests/support/rename_pause.c)")
    return path


def digest(root):
    """Every entry below `root`: a file's size and hash, a link's target, a directory."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", hashlib.blake2b(f.read(), digest_size=16).hexdigest())
    return out


def staged_bytes(parent):
    return sum(os.path.getsize(os.path.join(d, f)) for n in os.listdir(parent) if ".fetch_" in n
               for d, _, files in os.walk(os.path.join(parent, n)) for f in files)


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    """A holder serving an old tree (many small files) and a new one (192 MiB), and a fetching
    node, both in this process."""
    base = tmp_path_factory.mktemp("trees")
    old, new, other = base / "old", base / "new", base / "other"
    for i in range(40):
        (old / f"d{i}").mkdir(parents=True)
        for j in range(10):
            (old / f"d{i}" / f"f{j}").write_bytes(b"old %d %d" % (i, j))
    new.mkdir()
    for i in range(4):
        (new / f"big{i}.bin").write_bytes(random.Random(i).randbytes(48 << 20))
    (new / "sub").mkdir()
    (new / "sub" / "small").write_bytes(b"new")
    os.symlink("sub/small", new / "link")
    other.mkdir()
    (other / "other").write_bytes(b"another tree")
    holder, fetcher = connected_pair()
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
    _vyx.serve_blob_transfer(holder, store)
    _vyx.serve_blob_transfer(fetcher, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
    refs = {name: _vyx.store_dir(holder, store, str(root)) for name, root in
            (("old", old), ("new", new), ("other", other))}
    # A tree whose manifest the holder has and whose file it lacks: its fetch fails mid-way.
    elsewhere = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "elsewhere")
    (base / "lost").mkdir()
    (base / "lost" / "f").write_bytes(b"never served")
    lost = _vyx.store_dir(holder, elsewhere, str(base / "lost"))
    store.store(lost, elsewhere.fetch(lost))
    refs["lost"] = lost
    digests = {name: digest(root) for name, root in (("old", old), ("new", new), ("other", other))}
    yield holder, fetcher, refs, digests
    for n in (holder, fetcher):
        n.shutdown()


def fetch(mesh, tree, dest):
    holder, fetcher, refs, _ = mesh
    return _vyx.fetch_dir(fetcher, holder.node_id, refs[tree], str(dest))


def spawn_fetcher(mesh, tree, dest, env=None):
    """A fetching node in a process of its own, connected and fetching `tree` into `dest`."""
    holder, _, refs, _ = mesh
    info = {"id": holder.node_id, "tree": refs[tree].encode().hex()}
    p = subprocess.Popen([sys.executable, "-c", FETCHER, PSK, json.dumps(info), str(dest)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})
    mine = json.loads(p.stdout.readline())
    holder.connect(mine["addr"], mine["key"], mine["id"])
    assert p.stdout.readline().strip() == "connected"
    return p


def stopped(pid):
    """Every thread of the process stopped: a SIGSTOP takes each thread as it next leaves the
    kernel, so a write in progress when it was sent still lands."""
    def state(task):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return "T"  # a thread that ended writes nothing more
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return False
    return all(state(task) == "T" for task in tasks)


def wait_for(what, seconds=60):
    deadline = time.monotonic() + seconds
    while not what():
        assert time.monotonic() < deadline, "waited too long"
        time.sleep(0.005)


def kill(p):
    p.kill()
    p.wait(10)


def leftovers(parent):
    return sorted(n for n in os.listdir(parent) if n != "dest")


@pytest.mark.parametrize("moment, env, after", [
    # dest afterwards, and what the staging directory holds
    ("files arriving", {}, ("old", {"lock", "tree"})),
    ("old tree swapped out", {"VYX_STOP_AT": "exchange"}, ("new", {"lock", "tree"})),
    ("old tree half removed", {"VYX_STOP_AT": "removing:150"}, ("new", {"lock", "tree"})),
    ("between the two renames", {"VYX_NO_EXCHANGE": "1", "VYX_STOP_AT": "aside"}, (None, {"lock", "tree", "old"})),
])
def test_a_fetch_killed_at_each_moment_then_fetched_again(mesh, tmp_path, moment, env, after):
    *_, digests = mesh
    dest = tmp_path / "dest"
    fetch(mesh, "old", dest)
    p = spawn_fetcher(mesh, "new", dest, {"LD_PRELOAD": pause_library(), **env} if env else None)
    try:
        if env:
            wait_for(lambda: stopped(p.pid) or p.poll() is not None)
        else:
            wait_for(lambda: staged_bytes(tmp_path) >= (32 << 20) or p.poll() is not None)
        assert p.poll() is None, "the fetch ended before the kill"
    finally:
        kill(p)
    expected, inside = after
    (staging,) = leftovers(tmp_path)
    assert staging.startswith(".dest.fetch_")
    assert set(os.listdir(tmp_path / staging)) == inside
    if expected is None:
        # No exchange: between its renames the destination is absent and its old tree waits,
        # whole, in the staging directory, beside the whole new one.
        assert not os.path.lexists(dest)
        assert digest(tmp_path / staging / "old") == digests["old"]
        assert digest(tmp_path / staging / "tree") == digests["new"]
    else:
        assert digest(dest) == digests[expected], moment

    assert fetch(mesh, "new", dest) == (5, 4 * (48 << 20) + 3)
    assert digest(dest) == digests["new"]
    assert leftovers(tmp_path) == []


def test_a_fetch_killed_between_its_renames_gets_the_old_tree_back_from_the_next_even_when_that_fails(mesh, tmp_path):
    *_, digests = mesh
    dest = tmp_path / "dest"
    fetch(mesh, "old", dest)
    p = spawn_fetcher(mesh, "new", dest, {"LD_PRELOAD": pause_library(), "VYX_NO_EXCHANGE": "1", "VYX_STOP_AT": "aside"})
    try:
        wait_for(lambda: stopped(p.pid) or p.poll() is not None)
    finally:
        kill(p)
    assert not os.path.lexists(dest)
    with pytest.raises(_vyx.TransferError):
        fetch(mesh, "lost", dest)
    assert digest(dest) == digests["old"]
    assert leftovers(tmp_path) == []


def test_a_live_fetchs_staging_is_kept_while_another_fetch_to_its_destination_runs(mesh, tmp_path):
    *_, digests = mesh
    dest = tmp_path / "dest"
    p = spawn_fetcher(mesh, "new", dest)
    try:
        wait_for(lambda: staged_bytes(tmp_path) >= (32 << 20) or p.poll() is not None)
        os.kill(p.pid, signal.SIGSTOP)
        wait_for(lambda: stopped(p.pid))
        (staging,) = leftovers(tmp_path)
        staged = staged_bytes(tmp_path)
        assert fetch(mesh, "other", dest) == (1, 12)
        assert digest(dest) == digests["other"]
        assert leftovers(tmp_path) == [staging] and staged_bytes(tmp_path) == staged
        os.kill(p.pid, signal.SIGCONT)
        assert p.stdout.readline().strip() == "done"
        assert p.wait(30) == 0
    finally:
        if p.poll() is None:
            kill(p)
    assert digest(dest) == digests["new"]
    assert leftovers(tmp_path) == []


def test_links_and_files_planted_at_staging_names_are_not_followed(mesh, tmp_path):
    *_, digests = mesh
    parent = tmp_path / "parent"
    parent.mkdir()
    # Elsewhere, a directory that looks like a dead fetch's staging directory.
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "tree").mkdir(parents=True)
    (elsewhere / "lock").write_bytes(b"dest")
    (elsewhere / "old").mkdir()
    (elsewhere / "tree" / "precious").write_bytes(b"keep")
    planted = {".dest.fetch_0123456789abcdef": "link", ".dest.replaced_0123456789abcdef": "link",
               ".dest.fetch_00000000000000ff": "file"}
    for name, kind in planted.items():
        if kind == "link":
            os.symlink(elsewhere, parent / name)
        else:
            (parent / name).write_bytes(b"a file")
    before = digest(elsewhere)
    fetch(mesh, "other", parent / "dest")
    assert digest(parent / "dest") == digests["other"]
    assert leftovers(parent) == sorted(planted)
    assert digest(elsewhere) == before
    assert (parent / ".dest.fetch_00000000000000ff").read_bytes() == b"a file"
