"""A holder process killed with SIGKILL while this process fetches from it: a fetch of a tree
fails once the holder is declared failed (its closed port refuses the pulls, which gives the
verdict within a second; before, each pull ran on to the reply time-out of 30 s) and leaves no
destination and no staging behind, a fetch waiting on a silent holder ends within 2 s of the
fetching node's shutdown, and a holder started again serves the same tree."""

import hashlib
import json
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import _vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import stop  # noqa: E402
from server_process import KillableProcess  # noqa: E402

PSK = "ab" * 32
REPLY_TIMEOUT_S = 30

# Serves a tree of `files` files of `mib` MiB each (contents fixed by their index), written to
# the directory `root`.
HOLDER = """
import json, os, random, sys
import _vyx

files, mib, root = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(mesh, store)
for i in range(files):
    with open(os.path.join(root, f"f{i}.bin"), "wb") as f:
        f.write(random.Random(i).randbytes(mib << 20))
tree = _vyx.store_dir(mesh, store, root)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id,
                  "tree": tree.encode().hex()}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
sys.stdin.readline()
"""


class Holder(KillableProcess):
    """The holder in a process of its own, connected to `fetcher`."""

    def __init__(self, fetcher, files, mib, root):
        root.mkdir()
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, PSK, str(files), str(mib), str(root)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.node_id = info["id"]
        self.tree = _vyx.BlobRef.from_encoded(bytes.fromhex(info["tree"]))
        self.proc.stdin.write(f"{fetcher.node_id}\n")
        self.proc.stdin.flush()
        fetcher.connect(info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline().strip() == "ready"


def fetcher_node():
    mesh = _vyx.VyxMesh("127.0.0.1:0", PSK)
    _vyx.serve_blob_transfer(mesh, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
    mesh.start()
    return mesh


def in_thread(call):
    out = {}

    def run():
        try:
            out["value"] = call()
        except Exception as e:  # noqa: BLE001 - the test looks at it
            out["error"] = e
        out["ended"] = time.monotonic()

    t = threading.Thread(target=run)
    t.start()
    return t, out


def staged_bytes(parent):
    """Bytes written so far into the staging trees below `parent` (which the fetch may be
    renaming or removing meanwhile): the files of each staging directory's tree."""
    total = 0
    try:
        for entry in os.scandir(parent):
            if entry.name.startswith(".") and entry.is_dir():
                for f in os.scandir(os.path.join(entry.path, "tree")):
                    total += f.stat().st_size
    except FileNotFoundError:
        pass
    return total


def tree_digest(root):
    return {name: hashlib.sha256(open(os.path.join(root, name), "rb").read()).hexdigest()
            for name in sorted(os.listdir(root))}


def test_shutdown_ends_fetches_waiting_on_a_silent_holder(tmp_path):
    mesh = fetcher_node()
    holder = Holder(mesh, 2, 1, tmp_path / "served")
    try:
        # Stopped, not killed: a killed holder's closed port refuses the pulls, and the verdict
        # that follows ends them well before the shutdown
        # (tests/python/mesh/test_unreachable_peer.py).
        stop(holder.proc.pid)
        fetched = tmp_path / "fetched"
        fetched.mkdir()
        # The tree's reference names its manifest, itself a blob.
        blob, blob_out = in_thread(lambda: _vyx.fetch_blob(mesh, holder.node_id, holder.tree))
        tree, tree_out = in_thread(lambda: _vyx.fetch_dir(mesh, holder.node_id, holder.tree, str(fetched / "dest")))
        time.sleep(1)
        assert blob.is_alive() and tree.is_alive(), (blob_out, tree_out)
        t0 = time.monotonic()
        mesh.shutdown()
        blob.join(10)
        tree.join(10)
        for out in (blob_out, tree_out):
            assert isinstance(out.get("error"), _vyx.TransferError), out
            assert str(out["error"]).endswith("blob backend error: blob transfer: node shut down")
            assert out["ended"] - t0 < 2.5  # a waiting pull looks at least every 2 s
        assert list(fetched.iterdir()) == []
    finally:
        holder.close()  # stopped, it would wait for good


def test_fetches_from_a_holder_killed_while_they_wait_say_the_holder_was_lost(tmp_path):
    # Stopped first, so that both fetches are waiting on the holder when it is killed. Before,
    # both read "blob not found: ...", the words of a blob that is not there.
    mesh = fetcher_node()
    holder = Holder(mesh, 2, 1, tmp_path / "served")
    try:
        stop(holder.proc.pid)
        fetched = tmp_path / "fetched"
        fetched.mkdir()
        blob, blob_out = in_thread(lambda: _vyx.fetch_blob(mesh, holder.node_id, holder.tree))
        tree, tree_out = in_thread(lambda: _vyx.fetch_dir(mesh, holder.node_id, holder.tree, str(fetched / "dest")))
        time.sleep(0.3)
        holder.kill()
        killed = time.monotonic()
        blob.join(REPLY_TIMEOUT_S * 2)
        tree.join(REPLY_TIMEOUT_S * 2)
        lost = f"blob backend error: blob transfer: lost holder {holder.node_id:#x} while fetching mesh://"
        for out, before in ((blob_out, ""), (tree_out, "dir transfer blob: ")):
            assert isinstance(out.get("error"), _vyx.TransferError), out
            assert str(out["error"]).startswith(before + lost) and "was declared failed" in str(out["error"]), out
            assert out["ended"] - killed < 5
        assert list(fetched.iterdir()) == []
    finally:
        holder.close()
        mesh.shutdown()


@pytest.mark.slow
def test_a_tree_fetch_from_a_holder_killed_mid_tree_fails_at_the_holders_verdict(tmp_path):
    mesh = fetcher_node()
    try:
        # Many more files than the fetch's byte budget lets run at once: those waiting their turn
        # behind the pulls the kill stalls get it when those fail, and must not start pulls that
        # wait out a reply time-out of their own.
        holder = Holder(mesh, 16, 2, tmp_path / "served")
        fetched = tmp_path / "fetched"
        fetched.mkdir()
        dest = fetched / "dest"
        try:
            t, out = in_thread(lambda: _vyx.fetch_dir(mesh, holder.node_id, holder.tree, str(dest)))
            while "ended" not in out and staged_bytes(fetched) < 1 << 20:
                time.sleep(0.001)
            holder.kill()
            killed = time.monotonic()
            t.join(REPLY_TIMEOUT_S * 3)
        finally:
            holder.close()
        assert "ended" in out, "still fetching"
        assert isinstance(out.get("error"), _vyx.TransferError), out
        # The holder's closed port refuses the pulls: its verdict ends every one of them at
        # once, where each ran on to the reply time-out before.
        assert "was declared failed" in str(out["error"]), out
        assert out["ended"] - killed < 5
        assert list(fetched.iterdir()) == []  # neither the destination nor a staging tree

        again = Holder(mesh, 16, 2, tmp_path / "served-again")
        try:
            assert _vyx.fetch_dir(mesh, again.node_id, again.tree, str(dest)) == (16, 16 * (2 << 20))
        finally:
            again.close()
        assert tree_digest(dest) == {f"f{i}.bin": hashlib.sha256(random.Random(i).randbytes(2 << 20)).hexdigest()
                                     for i in range(16)}
    finally:
        mesh.shutdown()
