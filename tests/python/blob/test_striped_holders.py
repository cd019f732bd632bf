"""A Reed-Solomon tree whose shards are spread over four holder processes, gathered by a fifth
node shard by shard while holders are killed (SIGKILL) or stopped (SIGSTOP) part-way: while no
stripe loses more than its parity, the gathered shards read back as the blob's bytes; one
holder more and the read fails within its bound, the pulls naming the shards that were lost.
The gathering node then repairs what it lacks; a holder that comes back with a stale shard
file is never trusted for that shard, and one stopped past its verdict serves again once
resumed."""

import gc
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import stop  # noqa: E402
from server_process import KillableProcess  # noqa: E402

PSK = "ab" * 32
# A silent peer is declared failed about a second after it went quiet.
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}
CHUNK = 4 << 20
K, M = 2, 2  # one shard of every stripe on each of the four holders
HOLDERS = K + M

# Holds the chunk files of the directory sys.argv[3] (each named by its hash), in memory or in
# the persistent store at sys.argv[4], and serves them.
HOLDER = """
import json, os, sys
import _vyx

mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
if len(sys.argv) > 4:  # the chunks it kept on disk
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(sys.argv[4]), "holder", persistent=True)
else:
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
for name in os.listdir(sys.argv[3]):
    with open(os.path.join(sys.argv[3], name), "rb") as f:
        data = f.read()
    store.store(_vyx.BlobRef("mesh://" + name, bytes.fromhex(name), len(data)), data)
_vyx.serve_blob_transfer(mesh, store)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
sys.stdin.readline()
"""


class Holder(KillableProcess):
    def __init__(self, fetcher, chunk_dir, persistent=None):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, PSK, json.dumps(QUICK), str(chunk_dir)]
                                     + ([str(persistent)] if persistent else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.node_id = info["id"]
        self.proc.stdin.write(f"{fetcher.node_id}\n")
        self.proc.stdin.flush()
        fetcher.connect(info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline().strip() == "ready"


def small(hex_hash, size):
    return _vyx.BlobRef("mesh://" + hex_hash, bytes.fromhex(hex_hash), size)


class Striped:
    """The tree stored once, then taken apart: its nodes and, per stripe, its shards in stripe
    order (found where their hashes stand in the stripe's node)."""

    def __init__(self, tmp_path, size):
        self.data = os.urandom(size)
        root = tmp_path / "origin"
        origin = _vyx.MeshBlobAdapter(_vyx.Rezaz(str(root)), "origin", persistent=True)
        self.ref = origin.store_stream_tree_from_bytes(self.data, encoding=_vyx.Encoding.reed_solomon(K, M))
        # A Small reference's fetch gives a chunk's bytes whatever size it declares.
        self.bytes = {name: origin.fetch(small(name, 1)) for name in os.listdir(root / "dorozivod" / "blob")}
        del origin
        gc.collect()
        shutil.rmtree(root)
        top = self.ref.uri.removeprefix("mesh://")
        top_bytes = self.bytes[top]
        # Below the root, the stripe nodes (a tree of one stripe is that stripe's node alone).
        leaves = [top] if size <= K * CHUNK else sorted(
            (h for h in self.bytes if h != top and bytes.fromhex(h) in top_bytes),
            key=lambda h: top_bytes.index(bytes.fromhex(h)))
        self.nodes = sorted({top, *leaves})
        self.stripes = []
        for leaf in leaves:
            body = self.bytes[leaf]
            shards = sorted((h for h in self.bytes if h not in self.nodes and bytes.fromhex(h) in body),
                            key=lambda h: body.index(bytes.fromhex(h)))
            assert len(shards) == K + M
            self.stripes.append(shards)
        assert len(self.stripes) == -(-size // (K * CHUNK))

    def holder_of(self, stripe, position):
        return (stripe + position) % HOLDERS

    def write_holder_dirs(self, tmp_path):
        dirs = []
        for h in range(HOLDERS):
            d = tmp_path / f"holder{h}"
            d.mkdir()
            for name in self.nodes:
                (d / name).write_bytes(self.bytes[name])
            for s, shards in enumerate(self.stripes):
                for p, name in enumerate(shards):
                    if self.holder_of(s, p) == h:
                        (d / name).write_bytes(self.bytes[name])
            dirs.append(d)
        return dirs


def gather(mesh, striped, holders, store, progress=None):
    """Pulls every shard from its holder (eight at a time) and the nodes from whichever holder
    serves them, into `store`; returns the shards that could not be had, with their errors."""
    lost = {}
    lock = threading.Lock()

    def pull(s, p, name):
        try:
            data = _vyx.fetch_blob(mesh, holders[striped.holder_of(s, p)].node_id, small(name, CHUNK))
        except _vyx.TransferError as e:
            with lock:
                lost[(s, p)] = str(e)
            return
        store.store(small(name, len(data)), data)
        if progress:
            progress()

    for name in striped.nodes:
        data = _vyx.fetch_blob_discovered(mesh, small(name, len(striped.bytes[name])))
        store.store(small(name, len(data)), data)
    with ThreadPoolExecutor(8) as pool:
        for f in [pool.submit(pull, s, p, name) for s, shards in enumerate(striped.stripes)
                  for p, name in enumerate(shards)]:
            f.result()
    return lost


def fetcher_node():
    """A node whose store takes what it gathers (and serves it)."""
    mesh = _vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher")
    _vyx.serve_blob_transfer(mesh, store)
    mesh.start()
    return mesh, store


_striped = {}


@pytest.fixture(scope="module")
def striped_of(tmp_path_factory):
    """The tree of `mib` MiB, stored once for the module."""
    def make(mib):
        if mib not in _striped:
            _striped.clear()  # one at a time: a 256 MiB tree is 768 MiB with its shards
            _striped[mib] = Striped(tmp_path_factory.mktemp("striped"), mib << 20)
        return _striped[mib]
    return make


@pytest.fixture
def striped_64(striped_of):
    return striped_of(64)


def kill(h):
    h.kill()


def resume(h):
    try:
        os.kill(h.proc.pid, signal.SIGCONT)
    except ProcessLookupError:  # killed meanwhile
        pass


def stop_for(seconds):
    def act(h):
        stop(h.proc.pid)
        threading.Timer(seconds, resume, (h,)).start()
    return act


# What happens to holders, one after another, once an eighth of the shards came; whether the
# stripes keep enough shards; the bound on the whole gathering and read.
CASES = [
    ("nothing", [], True, 30),
    ("one holder killed", [kill], True, 10),
    ("two holders killed one after the other", [kill, kill], True, 10),
    ("one holder stopped for 0.5 s", [stop_for(0.5)], True, 10),
    ("one holder stopped for 5 s, past its verdict", [stop_for(5)], True, 15),
    ("one killed, one stopped for 5 s", [kill, stop_for(5)], True, 15),
    ("three holders killed", [kill, kill, kill], False, 10),
]


# The larger tree under the cases that tell the most.
SIZED = [(64, c) for c in CASES] + [(256, c) for c in CASES if c[0] in (
    "nothing", "two holders killed one after the other", "one holder stopped for 5 s, past its verdict",
    "three holders killed")]


@pytest.mark.parametrize("mib, case", SIZED, ids=[f"{mib} MiB, {c[0]}" for mib, c in SIZED])
def test_a_striped_fetch_survives_losing_holders_up_to_its_parity(striped_of, tmp_path, mib, case):
    name, acts, whole, bound = case
    striped = striped_of(mib)
    mesh, store = fetcher_node()
    holders = []
    try:
        holders = [Holder(mesh, d) for d in striped.write_holder_dirs(tmp_path)]
        total = len(striped.stripes) * (K + M)
        came = []
        acted = threading.Event()

        def progress():
            came.append(1)
            if len(came) >= total // 8 and not acted.is_set():
                acted.set()
                for h, act in zip(holders, acts):
                    act(h)

        t0 = time.monotonic()
        lost = gather(mesh, striped, holders, store, progress)
        gathered = time.monotonic() - t0
        gone = {i for i in range(len(acts))}
        # Only the shards of the holders acted on may be lost, and each loss names its shard.
        for (s, p), text in lost.items():
            assert striped.holder_of(s, p) in gone, (name, s, p, text)
            assert f"mesh://{striped.stripes[s][p]}" in text, text
        if whole:
            assert store.fetch_range(striped.ref, 0, len(striped.data)) == striped.data, name
        else:
            per_stripe = [sum(1 for (s, _) in lost if s == i) for i in range(len(striped.stripes))]
            assert max(per_stripe) > M, per_stripe
            with pytest.raises(_vyx.BlobError, match="erasure: stripe unrecoverable"):
                store.fetch_range(striped.ref, 0, len(striped.data))
        took = time.monotonic() - t0
        assert took < bound, (name, gathered)
    finally:
        for h in holders:
            resume(h)
            h.close()
        mesh.shutdown()


def discovered(mesh, striped, names, store):
    """Each of `names` from whichever connected peer serves it, into `store`; the errors of those
    none served."""
    failed = {}

    def pull(name):
        try:
            data = _vyx.fetch_blob_discovered(mesh, small(name, len(striped.bytes[name])))
        except _vyx.TransferError as e:
            failed[name] = str(e)
            return
        store.store(small(name, len(data)), data)

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(pull, names))
    return failed


def test_repair_after_a_lost_holder_and_its_return_with_a_stale_shard(striped_64, tmp_path):
    """Holder 0 is lost for good before the gathering: the gathering node reads through the
    stripes, and its repair rebuilds the data shards holder 0 held. Holder 0 then comes back
    from its disk, where one shard's files hold another shard's bytes, while a second repair
    runs: the stale shard is never handed over or stored, and nothing is counted twice."""
    striped = striped_64
    dirs = striped.write_holder_dirs(tmp_path)
    # Holder 0's chunks on its disk, for its return.
    disk = tmp_path / "disk0"
    kept = _vyx.MeshBlobAdapter(_vyx.Rezaz(str(disk)), "kept", persistent=True)
    for f in dirs[0].iterdir():
        kept.store(small(f.name, f.stat().st_size), f.read_bytes())
    del kept
    gc.collect()
    mesh, store = fetcher_node()
    holders = []
    try:
        holders = [Holder(mesh, d) for d in dirs]
        holders[0].kill()
        lost = gather(mesh, striped, holders, store)
        held_by_0 = {(s, p) for s in range(len(striped.stripes)) for p in range(K + M) if striped.holder_of(s, p) == 0}
        assert set(lost) == held_by_0
        assert store.fetch_range(striped.ref, 0, len(striped.data)) == striped.data
        data_lost = [striped.stripes[s][p] for (s, p) in held_by_0 if p < K]
        report = store.repair_blob(striped.ref)
        assert (report["stripes_repaired"], report["chunks_restored"], report["stripes_unrecoverable"]) == (
            len(data_lost), len(data_lost), 0), report
        for name in data_lost:
            assert store.fetch(small(name, CHUNK)) == striped.bytes[name]

        # The stale shard: one of holder 0's data shards, its files a copy of another's.
        stale, other = sorted(data_lost)[:2]
        blob_dir = disk / "dorozivod" / "blob"
        shutil.rmtree(blob_dir / stale)
        shutil.copytree(blob_dir / other, blob_dir / stale)
        empty = tmp_path / "nothing-new"
        empty.mkdir()
        holders.append(Holder(mesh, empty, persistent=disk))
        repaired = {}
        t = threading.Thread(target=lambda: repaired.update(store.repair_blob(striped.ref)))
        t.start()
        failed = discovered(mesh, striped, sorted(f.name for f in dirs[0].iterdir()), store)
        t.join(60)
        assert set(failed) == {stale}, failed
        assert f"mesh://{stale}" in failed[stale], failed
        assert repaired["stripes_already_healthy"] == len(striped.stripes), repaired
        assert repaired["chunks_restored"] == 0, repaired
        assert store.fetch(small(stale, CHUNK)) == striped.bytes[stale]
        assert store.fetch_range(striped.ref, 0, len(striped.data)) == striped.data
    finally:
        for h in holders:
            h.close()
        mesh.shutdown()


def test_a_holder_stopped_past_its_verdict_serves_its_shards_again_once_resumed(striped_64, tmp_path):
    striped = striped_64
    mesh, store = fetcher_node()
    holders = []
    try:
        holders = [Holder(mesh, d) for d in striped.write_holder_dirs(tmp_path)]
        stop(holders[0].proc.pid)
        lost = gather(mesh, striped, holders, store)
        assert lost and all("was declared failed" in text for text in lost.values()), lost
        resume(holders[0])
        # The lost shards from the resumed holder, into the same store: the pulls wait for no
        # time-out of the session declared failed.
        t0 = time.monotonic()
        again = {}
        for (s, p) in lost:
            name = striped.stripes[s][p]
            try:
                data = _vyx.fetch_blob(mesh, holders[0].node_id, small(name, CHUNK))
            except _vyx.TransferError as e:
                again[name] = str(e)
                continue
            store.store(small(name, len(data)), data)
        assert again == {} and time.monotonic() - t0 < 10, again
        assert store.repair_blob(striped.ref)["stripes_already_healthy"] == len(striped.stripes)
        assert store.fetch_range(striped.ref, 0, len(striped.data)) == striped.data
    finally:
        for h in holders:
            resume(h)
            h.close()
        mesh.shutdown()
