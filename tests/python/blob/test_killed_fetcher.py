"""A fetcher process killed with SIGKILL in the middle of a tree fetch: once the holder's failure
detector declares it failed, the holder sends it nothing but heartbeats (its serving streams
give up what they hold and stop), where it went on resending and probing until the session
itself was dropped."""

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time

PSK = "ab" * 32
# Declares a silent peer failed after three time-outs of a second.
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}

HOLDER = """
import json, os, random, sys
import _vyx

root = sys.argv[3]
mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(mesh, store)
for i in range(4):
    with open(os.path.join(root, f"f{i}.bin"), "wb") as f:
        f.write(random.Random(i).randbytes(32 << 20))
tree = _vyx.store_dir(mesh, store, root)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id,
                  "tree": tree.encode().hex()}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
sys.stdin.readline()
"""

# A fetcher connected to the holder of the JSON sys.argv[3], then its fetch.
CONNECTED = """
import json, sys
import _vyx

holder = json.loads(sys.argv[3])
mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
_vyx.serve_blob_transfer(mesh, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
print(json.dumps({"addr": mesh.local_addr, "id": mesh.node_id}), flush=True)
sys.stdin.readline()
mesh.connect(holder["addr"], holder["key"], holder["id"])
mesh.start()
print("connected", flush=True)
"""

FETCHER = CONNECTED + """
_vyx.fetch_dir(mesh, holder["id"], _vyx.BlobRef.from_encoded(bytes.fromhex(holder["tree"])), sys.argv[4])
"""

# The largest datagram of a heartbeat or a pingwave; a stream packet carrying data is larger.
SMALL = 256


def spawn(script, *args):
    return subprocess.Popen([sys.executable, "-c", script, PSK, json.dumps(QUICK), *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


@contextlib.contextmanager
def holder_and_fetcher(holder_script, fetcher_script, *fetcher_args, holder_args=()):
    """The holder's process and a fetcher's, connected and started: (holder, fetcher, the
    fetcher's address and id); both ended after."""
    holder = spawn(holder_script, *holder_args)
    fetcher = None
    try:
        info = json.loads(holder.stdout.readline())
        fetcher = spawn(fetcher_script, json.dumps(info), *fetcher_args)
        mine = json.loads(fetcher.stdout.readline())
        holder.stdin.write(f"{mine['id']}\n")
        holder.stdin.flush()
        fetcher.stdin.write("\n")
        fetcher.stdin.flush()
        assert fetcher.stdout.readline().strip() == "connected"
        assert holder.stdout.readline().strip() == "ready"
        yield holder, fetcher, mine
    finally:
        for p in (fetcher, holder):
            if p and p.poll() is None:
                p.kill()
                p.wait(10)


def fetched_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)


def test_a_holder_stops_sending_to_a_fetcher_killed_mid_fetch_once_it_is_declared_failed(tmp_path):
    served, fetched = tmp_path / "served", tmp_path / "fetched"
    served.mkdir()
    fetched.mkdir()
    pair = holder_and_fetcher(HOLDER, FETCHER, str(fetched / "dest"), holder_args=(str(served),))
    with pair as (holder, fetcher, mine):
        deadline = time.monotonic() + 20
        while fetched_bytes(fetched) < (8 << 20):
            assert time.monotonic() < deadline and fetcher.poll() is None, "the fetch does not get going"
            time.sleep(0.01)
        os.kill(fetcher.pid, signal.SIGKILL)
        fetcher.wait(10)

        # What the holder still sends to the dead fetcher's address.
        host, port = mine["addr"].rsplit(":", 1)
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind((host, int(port)))
        sink.settimeout(0.05)
        counts = {"before": 0, "after": 0}
        started = time.monotonic()
        # The verdict comes some 3 s after the kill: a second's slack, then three to look.
        while (elapsed := time.monotonic() - started) < 8:
            try:
                datagram = sink.recv(65536)
            except socket.timeout:
                continue
            if len(datagram) > SMALL:
                counts["before" if elapsed < 5 else "after"] += 1
        sink.close()
        assert counts["before"] > 0, "the holder was sending when the fetcher died"
        assert counts["after"] == 0, counts
        assert holder.poll() is None



# A blob of 64 MiB held as a Manifest of 4 MiB chunks, and a fetcher that fetches it once told.
BLOB_HOLDER = """
import json, random, sys
import _vyx

class Discard:
    def store(self, blob_ref, data):
        pass

_vyx.register_blob_adapter("hashes", Discard())
mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(mesh, store)
data = random.Random(3).randbytes(64 << 20)
body = b"\\x01\\x01m\\x00" + bytes([16])
for at in range(0, len(data), 4 << 20):
    piece = data[at:at + (4 << 20)]
    ref = _vyx.BlobRef.from_encoded(_vyx.blob_publish("hashes", "mesh://h", piece))
    store.store(ref, piece)
    body += ref.hash + bytes([0x80, 0x80, 0x80, 0x02])
manifest = _vyx.BlobRef.from_encoded(b"\\xb0\\xb1\\xb2\\xb3\\x02" + body + bytes([0x80, 0x80, 0x80, 0x20]))
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id,
                  "ref": manifest.encode().hex()}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
sys.stdin.readline()
"""

BLOB_FETCHER = CONNECTED + """
try:
    got = len(_vyx.fetch_blob(mesh, holder["id"], _vyx.BlobRef.from_encoded(bytes.fromhex(holder["ref"]))))
except Exception as e:
    got = str(e)
print(json.dumps(got), flush=True)
"""


def test_a_fetcher_stopped_past_the_holders_verdict_learns_at_once_that_its_answer_was_given_up():
    # Stopped for 4 s, the fetcher is declared failed by the holder, whose answer then gives up
    # what it held; the fetcher, continued and taken back, waited out its pull's 30 s for the
    # rest. The holder now closes the answer's stream with a reset, which the fetcher reads as
    # it wakes: its fetch ends then, and says why.
    for _ in range(3):
        stop_a_fetcher_past_the_verdict()


def stop_a_fetcher_past_the_verdict():
    with holder_and_fetcher(BLOB_HOLDER, BLOB_FETCHER) as (holder, fetcher, _):
        time.sleep(0.15)
        os.kill(fetcher.pid, signal.SIGSTOP)
        time.sleep(4)
        os.kill(fetcher.pid, signal.SIGCONT)
        continued = time.monotonic()
        got = json.loads(fetcher.stdout.readline())
        ended = time.monotonic() - continued
        assert ended < 5, (ended, got)
        # Or the fetcher, as it wakes, declares the holder failed itself first.
        assert got == 64 << 20 or "holder reset stream" in got or "was declared failed" in got, got
        assert holder.poll() is None
