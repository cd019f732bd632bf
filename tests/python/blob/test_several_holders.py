"""Blobs between node processes at the edges a holder meets: nodes that fetch from one another at
the same time, a holder killed mid-fetch and started again under the same identity, and a fetcher
started again under its identity."""

import hashlib
import os
import shutil
import signal
import sys
import threading
import time

import pytest

import _vyx
from blob_helpers import manifest_of, small_ref

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lossy"))
import lossy_lab  # noqa: E402
from lossy_lab import Peer, Relay, connect  # noqa: E402

REPLY_TIMEOUT_S = 30


def test_two_nodes_fetching_from_each_other_at_once_both_get_their_blobs():
    # Every process numbers its pulls from 1: the two first fetches start on the same stream id of
    # the session between the two, and so do the later ones while both fetch in step.
    a, b = Peer(name="a"), Peer(name="b")
    try:
        connect(a, b)
        held_by_a = a("blob_hold", size=6 << 20, seed=1)
        held_by_b = b("blob_hold", size=6 << 20, seed=2)
        for _ in range(2):
            a.send("blob_fetch", holder=b.node_id, ref=held_by_b["ref"])
            b.send("blob_fetch", holder=a.node_id, ref=held_by_a["ref"])
            assert a.result(REPLY_TIMEOUT_S * 2, "fetch from b")["sha256"] == held_by_b["sha256"]
            assert b.result(REPLY_TIMEOUT_S * 2, "fetch from a")["sha256"] == held_by_a["sha256"]
    finally:
        a.close()
        b.close()


def _fetch_again(holder, fetchers, seed, op, held, args, dial=None):
    """Kills the fetcher, starts it again under the same identity, has the holder connect to the
    new process (at `dial(process)`, its own address by default: the way a restarted peer is
    known at once) and fetches the blob there again, in less than 8 s."""
    os.killpg(fetchers[0].proc.pid, signal.SIGKILL)
    fetchers[0].proc.wait(10)
    again = Peer(name="fetcher again", identity_seed=seed)
    fetchers.append(again)
    assert again.node_id == fetchers[0].node_id
    again.send("accept", peer=holder.node_id)
    holder("connect", addr=dial(again) if dial else again.addr, key=again.key, peer=again.node_id)
    again.result(30, "accept")
    again("start")
    got = again(op, bound=REPLY_TIMEOUT_S * 2, ref=held["ref"], **args)
    assert got["sha256"] == held["sha256"] and got["seconds"] < 8, got


@pytest.mark.parametrize("op", ["blob_fetch", "blob_fetch_discovered"])
def test_a_fetcher_started_again_under_the_same_identity_fetches_from_the_same_holder(op):
    # The new process numbers its pulls from 1 again, as its previous one did: the holder took its
    # first requests for repeats of the requests it had served and dropped them, so the fetch
    # waited out its time-out (30 s; 10 s discovered).
    seed = "3c" * 32
    holder = Peer(name="holder")
    fetchers = [Peer(name="fetcher", identity_seed=seed)]
    try:
        connect(holder, fetchers[0])
        held = holder("blob_hold", size=8 << 20, seed=3)
        args = {"holder": holder.node_id} if op == "blob_fetch" else {}
        assert fetchers[0](op, ref=held["ref"], **args)["sha256"] == held["sha256"]
        _fetch_again(holder, fetchers, seed, op, held, args)
    finally:
        holder.close()
        for f in fetchers:
            f.close()


@pytest.mark.parametrize("op", ["blob_fetch", "blob_fetch_discovered"])
def test_a_fetcher_killed_while_its_replies_are_under_way_fetches_again_under_the_same_identity(op):
    """The first process fetches through a relay whose round trip of 200 ms keeps each 4 MiB chunk
    a few seconds in flight, and is killed part-way; the holder's answers to it still wait for
    acknowledgements that never come when the new process, which numbers its pulls from 1 again,
    asks over its own session for the same stream ids. The old answers used to close the new
    process's streams of those ids as they ended (and could write into them), and the new
    process's repeats were then dropped as answered: its fetch waited out its time-out."""
    try:
        lossy_lab.relay_program()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    seed = "3d" * 32
    holder = Peer(name="holder")
    fetchers = [Peer(name="fetcher", identity_seed=seed)]
    relays = [Relay(holder.addr, delay_ms=100)]
    try:
        connect(holder, fetchers[0], addr=f"127.0.0.1:{relays[0].port}")
        held = holder("blob_hold", size=16 << 20, seed=4)
        args = {"holder": holder.node_id} if op == "blob_fetch" else {}
        fetchers[0].send(op, ref=held["ref"], **args)
        time.sleep(1.0)

        def through_a_relay(again):
            # Its replies take their time too, so that the old answers end while the new are under way.
            relays.append(Relay(again.addr, delay_ms=25))
            return f"127.0.0.1:{relays[-1].port}"

        _fetch_again(holder, fetchers, seed, op, held, args, dial=through_a_relay)
    finally:
        holder.close()
        for f in fetchers:
            f.close()
        for r in relays:
            r.close()


@pytest.mark.slow
@pytest.mark.parametrize("discovered", [False, True], ids=["named holder", "discovered"])
def test_a_fetch_goes_on_from_a_holder_restarted_under_the_same_identity(tmp_path, discovered):
    """The holder keeps its chunks on disk; it is killed while its replies are under way (a round
    trip of 200 ms through the relay keeps each 4 MiB chunk a few seconds in flight) and started
    again at once at the same address, and this node connects to the new process. The fetch
    used to wait for the dead process's replies for the reply time-out (30 s; 10 s discovered)."""
    try:
        lossy_lab.relay_program()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    seed = "5a" * 32
    mesh = _vyx.VyxMesh("127.0.0.1:0", lossy_lab.PSK)
    _vyx.serve_blob_transfer(mesh, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
    holders, relay = [], None

    def holder(bind):
        h = Peer(name="holder", bind=bind, identity_seed=seed, blob_dir=str(tmp_path / "chunks"))
        holders.append(h)
        h.send("accept", peer=mesh.node_id)
        mesh.connect(f"127.0.0.1:{relay.port}", h.key, h.node_id)
        h.result(30, "accept")
        h("start")
        return h

    try:
        first = Peer(name="holder", identity_seed=seed, blob_dir=str(tmp_path / "chunks"))
        holders.append(first)
        relay = Relay(first.addr, delay_ms=100)
        first.close()
        holders.clear()
        old = holder(first.addr)
        mesh.start()
        held = old("blob_hold", size=16 << 20, seed=9)
        ref = _vyx.BlobRef.from_encoded(bytes.fromhex(held["ref"]))
        out = {}

        def fetch():
            try:
                data = _vyx.fetch_blob_discovered(mesh, ref) if discovered else _vyx.fetch_blob(mesh, old.node_id, ref)
                out["sha256"] = hashlib.sha256(data).hexdigest()
            except Exception as e:  # noqa: BLE001 - the test reports it
                out["error"] = e
            out["ended"] = time.monotonic()

        t = threading.Thread(target=fetch)
        t.start()
        time.sleep(1.0)
        assert "ended" not in out, "the fetch ended before the holder was killed"
        os.killpg(old.proc.pid, signal.SIGKILL)
        old.proc.wait(10)
        killed = time.monotonic()
        new = holder(old.addr)
        new("blob_serve")
        t.join(REPLY_TIMEOUT_S * 2)
        assert out.get("sha256") == held["sha256"], out
        # The pulls start again at their next look (2 s apart at most), then take a few seconds.
        assert out["ended"] - killed < REPLY_TIMEOUT_S - 10
    finally:
        for h in holders:
            h.close()
        if relay:
            relay.close()
        mesh.shutdown()
        shutil.rmtree(tmp_path / "chunks", ignore_errors=True)


def test_a_request_waiting_behind_a_replaced_stores_answers_is_served_from_the_new_store():
    """A holder answers 16 requests of a peer at a time: a 64 MiB fetch through a relay of 100 ms
    each way keeps all 16 busy for seconds. The holder is given another store meanwhile, and the
    peer asks it for a blob only the new store holds. That request waited its turn behind the
    old store's answers and was answered from the old store: "holder NotFound"."""
    try:
        lossy_lab.relay_program()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    holder = _vyx.VyxMesh("127.0.0.1:0", lossy_lab.PSK)
    fetcher = _vyx.VyxMesh("127.0.0.1:0", lossy_lab.PSK)
    relay = Relay(holder.local_addr, delay_ms=100)
    try:
        t = threading.Thread(target=lambda: holder.accept(fetcher.node_id))
        t.start()
        fetcher.connect(f"127.0.0.1:{relay.port}", holder.public_key, holder.node_id)
        t.join(10)
        holder.start()
        fetcher.start()
        old, new = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "old"), _vyx.MeshBlobAdapter(_vyx.Rezaz(), "new")
        pieces = [os.urandom(4 << 20) for _ in range(16)]
        manifest, refs = manifest_of(pieces)
        for r, p in zip(refs, pieces):
            old.store(r, p)
        small = os.urandom(1000)
        small_one = small_ref(small)
        new.store(small_one, small)
        _vyx.serve_blob_transfer(holder, old)
        _vyx.serve_blob_transfer(fetcher, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
        out = {}

        def fetch_large():
            try:
                out["large"] = _vyx.fetch_blob(fetcher, holder.node_id, manifest) == b"".join(pieces)
            except Exception as e:  # noqa: BLE001 - the test reports it
                out["large"] = e

        big = threading.Thread(target=fetch_large)
        big.start()
        time.sleep(1.0)
        assert "large" not in out, "the large fetch ended before the store was replaced"
        _vyx.serve_blob_transfer(holder, new)
        assert _vyx.fetch_blob(fetcher, holder.node_id, small_one) == small
        big.join(REPLY_TIMEOUT_S * 2)
        assert out["large"] is True, out
    finally:
        relay.close()
        fetcher.shutdown()
        holder.shutdown()
