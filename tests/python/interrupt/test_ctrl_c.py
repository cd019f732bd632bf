"""Ctrl-C while the main thread waits inside vyx: SIGINT sent to a program blocked in a call
(a unary call to a handler that takes its time, a stream waiting for a chunk or for upload
credit, a bus flush to a stopped Redis, a fetch from a stopped holder) raises KeyboardInterrupt
at once, not when the wait would have ended, and the node or bus goes on working afterwards.
Each case is a program of its own that this test interrupts with os.kill."""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from pair_program import PAIR

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support")
COMPUTE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compute")

# The waits below last at least 30 s when nothing interrupts them; Ctrl-C must end them long
# before, on a loaded machine too.
PROMPT_S = 2.0

NODES = PAIR + """
import os, signal, subprocess, sys, threading, time
served, called = vyx.MeshRpc(server), vyx.MeshRpc(caller)
release = threading.Event()
echo = served.serve("echo", lambda r: b"echo " + r)

def still_answers():
    assert called.call(server.node_id, "echo", b"x", {"deadline_ms": 10000}) == b"echo x"
"""

# (setup, the call that waits, what must still work after the interrupt)
CASES = {
    "unary call": (
        'slow = served.serve("slow", lambda r: (release.wait(60), b"late")[1])',
        'called.call(server.node_id, "slow", b"", {"deadline_ms": 60000})',
        "still_answers()",
    ),
    "server stream waiting for a chunk": (
        'def later(req, sink):\n    release.wait(60)\n    sink.send(b"late")\n'
        'slow = served.serve_streaming("later", later)\n'
        'stream = called.call_streaming(server.node_id, "later", b"", {"deadline_ms": 60000})',
        "next(stream)",
        "still_answers()",
    ),
    "client stream send waiting for credit": (
        'def unread(stream):\n    release.wait(60)\n    return b"".join(stream)\n'
        'slow = served.serve_client_stream("unread", unread)\n'
        'upload = called.call_client_stream(server.node_id, "unread", {"request_window_initial": 1, "deadline_ms": 60000})\n'
        'upload.send(b"1")',
        'upload.send(b"2")\nupload.send(b"3")',
        "still_answers()",
    ),
    # An interrupted iterator is closed; the log and a new tail go on.
    "log tail waiting for an append": (
        'log = vyx.Rezaz().open_file("log")\nlog.append(b"a")\ntail = iter(log.tail(0))\nnext(tail)',
        "next(tail)",
        'log.append(b"b")\nassert list(tail) == []\nfresh = iter(log.tail(0))\nassert [next(fresh).seq, next(fresh).seq] == [0, 1]',
    ),
    "tasks watch waiting for a change": (
        "tasks = vyx.TasksAdapter.open(vyx.Rezaz(), 1)\nwatch = tasks.watch_tasks()\nnext(watch)",
        "next(watch)",
        "assert next(tasks.watch_tasks()) == []\nstill_answers()",
    ),
}

REDIS = """
import os, signal, subprocess, sys, tempfile, time
import vyx

sock = os.path.join(tempfile.mkdtemp(), "redis.sock")
redis = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", sock, "--save", "", "--appendonly", "no"],
                         stdout=subprocess.DEVNULL)
while not os.path.exists(sock):
    time.sleep(0.01)
bus = vyx.Vyx(num_shards=2, redis_url="redis+unix://" + sock, flush_timeout_ms=60000)
bus.ingest({"n": 1})
bus.flush()
stop(redis.pid)
bus.ingest({"n": 2})
"""


# A holder of a small tree in a process of its own, stopped (SIGSTOP) once connected: a fetch from
# it waits for replies that do not come.
FETCH = """
import json, os, signal, subprocess, sys, tempfile, time
import _vyx

HOLDER = '''
import json, os, sys
import _vyx
mesh = _vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(mesh, store)
os.makedirs(sys.argv[2])
for i in range(3):
    with open(os.path.join(sys.argv[2], f"f{i}.bin"), "wb") as f:
        f.write(bytes([i]) * (300 << 10))
tree = _vyx.store_dir(mesh, store, sys.argv[2])
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id,
                  "tree": tree.encode().hex()}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
sys.stdin.readline()
'''
PSK = "ab" * 32
root = tempfile.mkdtemp()
mesh = _vyx.VyxMesh("127.0.0.1:0", PSK)
_vyx.serve_blob_transfer(mesh, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
mesh.start()
holder = subprocess.Popen([sys.executable, "-c", HOLDER, PSK, os.path.join(root, "served")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
info = json.loads(holder.stdout.readline())
tree = _vyx.BlobRef.from_encoded(bytes.fromhex(info["tree"]))
holder.stdin.write(str(mesh.node_id) + chr(10))
holder.stdin.flush()
mesh.connect(info["addr"], info["key"], info["id"])
assert holder.stdout.readline().strip() == "ready"
fetched = os.path.join(root, "fetched")
os.mkdir(fetched)
stop(holder.pid)
"""

FETCH_AFTER = """
os.kill(holder.pid, signal.SIGCONT)
assert os.listdir(fetched) == [], os.listdir(fetched)  # no destination, no staging left
assert _vyx.fetch_dir(mesh, info["id"], tree, os.path.join(fetched, "dest")) == (3, 3 * (300 << 10))
assert open(os.path.join(fetched, "dest", "f2.bin"), "rb").read() == bytes([2]) * (300 << 10)
mesh.shutdown()
holder.kill()
"""


# A daemon of a ZiveVO supervisor of its own, with no control message on its way.
ZIVEVO = """
import time
from _vyx import Identity, ZiveVoDaemonSdk

class Daemon:
    name = "worker"
    controls = []
    def process(self, event):
        return None
    def on_control(self, control):
        self.controls.append(control)

sdk = ZiveVoDaemonSdk.start({"this_node": 42, "tick_interval_ms": 10})
daemon = Daemon()
handle = sdk.register_daemon(daemon, Identity.generate())
"""

# A payment provider whose facilitator, a thread of this same process, holds its answers to
# /supported until `release` is set.
FACILITATOR = PAIR + """
import json, os, tempfile, threading
from facilitator_server import Facilitator

release = threading.Event()
facilitator = Facilitator().__enter__()
answer_get = facilitator.httpd.RequestHandlerClass.do_GET
def held_get(request):
    release.wait(60)
    return answer_get(request)
facilitator.httpd.RequestHandlerClass.do_GET = held_get
provider = vyx.PaymentProvider(caller, os.path.join(tempfile.mkdtemp(), "state.json"),
                               facilitator_url=facilitator.url("/"))
BASE = json.dumps([{"scheme": "exact", "network": "eip155:8453", "amount": "1000",
                    "asset": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
                    "payTo": "0x1111111111111111111111111111111111111111", "maxTimeoutSeconds": 60,
                    "extra": {"name": "USDC", "version": "2"}}])
"""

# A paid-fetch client and the local x402 server, a thread of this process, whose /slow body
# trickles for longer than the client's 30 s request time-out.
PAID_FETCH = """
import json, os, tempfile, time
import _vyx
from x402_server import X402Server

server = X402Server().__enter__()
client = _vyx.PaymentHttpClient(os.path.join(tempfile.mkdtemp(), "spend.json"), payment_profile="dev_test",
                                destination_policy="public_or_loopback")
"""

# A node in a process of its own, stopped (SIGSTOP) once connected: a reliable stream's send to
# it runs out of credit a window in.
STOPPED_RECEIVER = """
import json, os, signal, subprocess, sys, time
import vyx

RECEIVER = '''
import json, sys
import vyx
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
sys.stdin.readline()
'''
PSK = "ab" * 32
mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, PSK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
info = json.loads(receiver.stdout.readline())
receiver.stdin.write(str(mesh.node_id) + chr(10))
receiver.stdin.flush()
mesh.connect(info["addr"], info["key"], info["id"])
mesh.start()
assert receiver.stdout.readline().strip() == "ready"
stream = mesh.open_stream(info["id"], 5, reliability="reliable", window_bytes=16384)
stop(receiver.pid)
"""

# A compute runtime whose daemon, given b"hold" by a thread of its own, works until `release`
# is set: a delivery of the main thread waits for it.
HELD_DAEMON = """
import threading, time
import _vyx, vyx

release, busy = threading.Event(), threading.Event()

class Held:
    seen = []
    def process(self, event):
        if event.payload == b"hold":
            busy.set()
            release.wait(60)
        self.seen.append(event.payload)
        return [event.payload]
    def snapshot(self):
        return b"".join(self.seen)

node = vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
runtime = _vyx.DaemonRuntime(node)
runtime.register_factory("held", Held)
runtime.start()
origin = runtime.spawn("held", vyx.Identity.generate()).origin_hash
holder = threading.Thread(target=lambda: runtime.deliver(origin, _vyx.CausalEvent(1, 1, b"hold")))
holder.start()
busy.wait(10)
"""

# A daemon whose snapshot takes its time; a snapshot of the main thread runs it there.
SLOW_SNAPSHOT = """
import threading, time
import _vyx, vyx

release = threading.Event()

class SlowToSnapshot:
    def __init__(self):
        self.seen = b""
    def process(self, event):
        self.seen += event.payload
        return []
    def snapshot(self):
        if not release.is_set():
            release.wait(60)
        return self.seen

node = vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
runtime = _vyx.DaemonRuntime(node)
runtime.register_factory("slow", SlowToSnapshot)
runtime.start()
origin = runtime.spawn("slow", vyx.Identity.generate()).origin_hash
runtime.deliver(origin, _vyx.CausalEvent(1, 1, b"ab"))
"""

# A daemon of 16 MiB on a node that reaches its migration target (a process of its own) over a
# link of 10 Mbit/s: the program runs in a network of its own whose loopback is so limited, and
# gives up the right to raise its socket buffers past the system's cap (CAP_NET_ADMIN), so that
# the snapshot's sends wait for room in the socket after its first few MiB.
SLOW_MIGRATION = f"""
import ctypes, json, os, subprocess, sys, time
libc = ctypes.CDLL(None, use_errno=True)
assert libc.unshare(0x40000000) == 0, ctypes.get_errno()  # CLONE_NEWNET
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

class CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

class CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]

header, caps = CapHeader(0x20080522, 0), (CapData * 2)()
assert libc.capget(ctypes.byref(header), caps) == 0
caps[0].effective &= ~(1 << 12)
caps[0].permitted &= ~(1 << 12)
assert libc.capset(ctypes.byref(header), caps) == 0

COMPUTE = {COMPUTE!r}
sys.path.insert(0, COMPUTE)
import _vyx, vyx
from compute_helpers import Echo, event
a = vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
target = subprocess.Popen([sys.executable, os.path.join(COMPUTE, "target_node.py")], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
info = json.loads(target.stdout.readline())
target.stdin.write(str(a.node_id) + chr(10))
target.stdin.flush()
a.connect(info["addr"], info["key"], info["node_id"])
assert json.loads(target.stdout.readline()) == ["ok", None]
a.start()

def ask(*cmd):
    target.stdin.write(json.dumps(list(cmd)) + chr(10))
    target.stdin.flush()
    return json.loads(target.stdout.readline())

rt = _vyx.DaemonRuntime(a)
rt.register_factory("echo", Echo)
rt.start()
o = rt.spawn("echo", vyx.Identity.generate()).origin_hash
rt.deliver(o, event(bytes(16 << 20)))
assert ask("expect", o) == ["ok", None]
subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "10mbit", "burst", "64kb", "latency", "20s"],
               check=True)
"""

# The interrupted start goes on: once the link is fast again, the daemon moves to the target.
SLOW_MIGRATION_AFTER = """
subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
end = time.monotonic() + 30
while rt.daemon_count():
    assert time.monotonic() < end, rt.migration_phase(o)
    time.sleep(0.05)
assert ask("count") == ["ok", 1]
target.stdin.close()
target.wait(10)
rt.shutdown()
a.shutdown()"""

# More waits of the main thread, each with the program it runs in:
# (prelude, setup, the call that waits, what must still work after the interrupt)
MORE_CASES = {
    "daemon handle next_control without a time-out": (
        ZIVEVO, "", "handle.next_control()",
        'assert handle.next_control(timeout_ms=10) is None\nhandle.graceful_shutdown(0)\n'
        'assert daemon.controls == [{"kind": "Shutdown", "grace_period_ms": 0}]\nsdk.shutdown()',
    ),
    "daemon handle next_control with a long time-out": (
        ZIVEVO, "", "handle.next_control(timeout_ms=60000)",
        "assert handle.try_next_control() is None\nhandle.graceful_shutdown(0)\nsdk.shutdown()",
    ),
    # The grace is waited out whole: Ctrl-C used to be answered only at its end. Interrupted,
    # the daemon is unregistered at once, as at the end of the grace.
    "daemon handle graceful_shutdown with a long grace": (
        ZIVEVO, "", "handle.graceful_shutdown(60000)",
        'import json\nfrom _vyx import DeckClient, OperatorIdentity\n'
        'assert daemon.controls == [{"kind": "Shutdown", "grace_period_ms": 60000}]\n'
        'deck = DeckClient.from_zivevo(sdk, OperatorIdentity.generate())\n'
        'end = time.monotonic() + 5\n'
        'while json.loads(deck.status())["daemons"][str(handle.daemon_id)]["lifecycle"] != "Stopped":\n'
        '    assert time.monotonic() < end\n'
        '    time.sleep(0.01)\n'
        'sdk.register_daemon(Daemon(), Identity.generate()).graceful_shutdown(0)\nsdk.shutdown()',
    ),
    # The aggregator's registry served by a handler that takes its time; once released it
    # answers an empty group list.
    "aggregator registry call": (
        NODES,
        'slow = served.serve("aggregator.registry", lambda r: (release.wait(60), b"\\x00\\x00")[1])\n'
        "registry = vyx.RegistryClient(caller).with_deadline(60000)",
        "registry.list(server.node_id)",
        "assert registry.list(server.node_id) == []\nstill_answers()",
    ),
    "mesh stream send waiting for credit": (
        STOPPED_RECEIVER, "", 'mesh.send_on_stream(stream, [b"e" * 1000] * 64)',
        'os.kill(receiver.pid, signal.SIGCONT)\nmesh.send_with_retry(stream, [b"after"], max_retries=100)\n'
        "mesh.shutdown()\nreceiver.kill()",
    ),
    # The interrupted delivery gives up its reply; the event still reaches the daemon once
    # it is free, and the runtime goes on serving.
    "compute delivery waiting for the daemon's delivery on another thread": (
        HELD_DAEMON, "", 'runtime.deliver(origin, _vyx.CausalEvent(1, 2, b"x"))',
        'holder.join(10)\n'
        'end = time.monotonic() + 5\n'
        'while Held.seen != [b"hold", b"x"]:\n'
        '    assert time.monotonic() < end, Held.seen\n'
        '    time.sleep(0.01)\n'
        'assert runtime.deliver(origin, _vyx.CausalEvent(1, 3, b"y")) == [b"y"]\n'
        'assert Held.seen == [b"hold", b"x", b"y"], Held.seen\n'
        'runtime.shutdown()\nnode.shutdown()',
    ),
    "compute snapshot waiting for the daemon's delivery on another thread": (
        HELD_DAEMON, "", "runtime.snapshot(origin)",
        'holder.join(10)\nassert runtime.snapshot(origin) is not None\n'
        'assert runtime.deliver(origin, _vyx.CausalEvent(1, 2, b"y")) == [b"y"]\n'
        'runtime.shutdown()\nnode.shutdown()',
    ),
    # Interrupted, the runtime refuses everything and the daemons no delivery held are gone;
    # the busy one goes once its delivery ends, and a second shutdown ends at once.
    "compute shutdown waiting for the daemon's delivery on another thread": (
        HELD_DAEMON, 'free = runtime.spawn("held", vyx.Identity.generate()).origin_hash',
        "try:\n    runtime.shutdown()\nfinally:\n    left = runtime.daemon_count()",
        'assert left == 1, left\n'
        'try:\n'
        '    runtime.deliver(free, _vyx.CausalEvent(1, 1, b"z"))\n'
        '    raise AssertionError("delivered after the shutdown")\n'
        'except _vyx.DaemonError as e:\n'
        '    assert "shut down" in str(e), e\n'
        'holder.join(10)\n'
        'end = time.monotonic() + 5\n'
        'while runtime.daemon_count():\n'
        '    assert time.monotonic() < end\n'
        '    time.sleep(0.01)\n'
        'assert Held.seen == [b"hold"], Held.seen\n'
        'runtime.shutdown()\nnode.shutdown()',
    ),
    # The interrupt lands in the daemon's own snapshot, run on the main thread: it used to pass
    # for a daemon without state (the call returned None, and the Ctrl-C was lost).
    "compute snapshot while the daemon's snapshot runs on the main thread": (
        SLOW_SNAPSHOT, "", "runtime.snapshot(origin)",
        'assert runtime.snapshot(origin) is not None\nruntime.shutdown()\nnode.shutdown()',
    ),
    # The same in a migration's snapshot: nothing moves (the interrupted snapshot is no state to
    # send), and the daemon stays here with its state.
    "compute start_migration while the daemon's snapshot runs on the main thread": (
        SLOW_SNAPSHOT, "", "runtime.start_migration(origin, node.node_id, 0x5eed)",
        'assert runtime.migration_phase(origin) is None and runtime.daemon_count() == 1\n'
        'assert runtime.snapshot(origin)[85:] == bytes([2, 0, 0, 0]) + b"ab" + bytes(5)\nruntime.shutdown()\nnode.shutdown()',
    ),
    "compute start_migration waiting for room to send the snapshot": (
        SLOW_MIGRATION, "", 'rt.start_migration(o, a.node_id, info["node_id"])', SLOW_MIGRATION_AFTER,
    ),
    "paid HTTP fetch of a body that trickles": (
        PAID_FETCH, "", 'client.fetch_paid(server.url("/slow"))',
        'status, body = client.fetch_paid(server.url("/plain"))\n'
        'assert (json.loads(status)["status"], body) == ("fetched", b"hello"), status',
    ),
    "payment provider settlement-route check": (
        FACILITATOR, "", 'provider.pricing_terms("echo", BASE)',
        'assert json.loads(provider.pricing_terms("echo", BASE))["asset_registry"]["version"] == "vyx-production-1"',
    ),
}


# The programs' processes find tests/support through this: its stop waits until the process is
# stopped.
STOP = f"""
import sys
sys.path.insert(0, {SUPPORT!r})
from process_stop import stop
"""


def program(setup: str, wait: str, after: str, prelude: str = NODES) -> str:
    return (STOP + prelude + setup + "\n" + 'print("READY", flush=True)\n' + "try:\n" + textwrap.indent(wait, "    ")
            + '\n    print("RETURNED", flush=True)\n'
            + "except KeyboardInterrupt:\n"
            + '    print("INTERRUPTED", time.monotonic(), flush=True)\n'
            + "release.set()\n" * bool(re.search(r"^release\b", prelude, re.MULTILINE)) + after + '\nprint("AFTER OK", flush=True)\n')


READY_WITHIN_S = 120


def end_group(proc):
    """Kills what is left of the program's session (the program, a server it started) and reaps
    the program."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def interrupt(code: str) -> tuple[float, str]:
    """Runs `code`, sends SIGINT half a second after it printed READY, and returns how long
    KeyboardInterrupt took to arrive and everything it printed."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    # A session of its own: what the program starts (a redis-server holding its stderr) goes
    # with it when the test ends it, so that its output can be read to the end.
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, start_new_session=True)
    try:
        ready = select.select([proc.stdout], [], [], READY_WITHIN_S)[0]
        first = proc.stdout.readline().strip() if ready else f"(nothing within {READY_WITHIN_S} s)"
        if first != "READY":
            end_group(proc)
            raise AssertionError(f"the program did not get ready: {first!r}\n{proc.stdout.read()}{proc.stderr.read()}")
        time.sleep(0.5)
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=40)
    finally:
        end_group(proc)
    assert proc.returncode == 0, out + err
    lines = out.splitlines()
    interrupted = [line for line in lines if line.startswith("INTERRUPTED")]
    assert interrupted, out + err
    assert "AFTER OK" in lines, out + err
    return float(interrupted[0].split()[1]) - sent, out + err


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_ends_a_mesh_wait_and_the_node_still_answers(case):
    took, _ = interrupt(program(*CASES[case]))
    assert took < PROMPT_S, f"{case}: KeyboardInterrupt came {took:.2f} s after SIGINT"


@pytest.mark.parametrize("case", MORE_CASES)
def test_ctrl_c_ends_the_wait_and_the_object_goes_on_working(case):
    prelude, setup, wait, after = MORE_CASES[case]
    if prelude is SLOW_MIGRATION and (os.geteuid() != 0 or shutil.which("tc") is None):
        pytest.skip("the program makes a network of its own: it needs root and tc")
    took, _ = interrupt(program(setup, wait, after, prelude=prelude))
    assert took < PROMPT_S, f"{case}: KeyboardInterrupt came {took:.2f} s after SIGINT"


def test_ctrl_c_ends_a_fetch_from_a_stopped_holder_and_leaves_nothing_behind():
    wait = '_vyx.fetch_dir(mesh, info["id"], tree, os.path.join(fetched, "dest"))'
    took, _ = interrupt(program("", wait, FETCH_AFTER, prelude=FETCH))
    assert took < PROMPT_S, f"KeyboardInterrupt came {took:.2f} s after SIGINT"


@pytest.mark.skipif(shutil.which("redis-server") is None, reason="redis-server is not installed")
def test_ctrl_c_ends_a_flush_to_a_stopped_redis_and_the_bus_flushes_later():
    after = "os.kill(redis.pid, signal.SIGCONT)\nbus.flush()\nbus.shutdown()\nredis.kill()"
    took, _ = interrupt(program("", "bus.flush()", after, prelude=REDIS))
    assert took < PROMPT_S, f"KeyboardInterrupt came {took:.2f} s after SIGINT"


def test_a_sigint_handler_of_the_program_runs_and_one_that_does_not_raise_still_ends_the_call():
    setup = CASES["unary call"][0] + "\nheard = []\nsignal.signal(signal.SIGINT, lambda *_: heard.append(1))"
    wait = CASES["unary call"][1]
    code = program(setup, "try:\n    " + wait + "\nexcept RuntimeError as e:\n    print('REFUSED', heard, e, flush=True)\n"
                   "    raise KeyboardInterrupt", "still_answers()")
    took, out = interrupt(code)
    assert "REFUSED [1] the operation was interrupted by SIGINT" in out, out
    assert took < PROMPT_S, f"the call ended {took:.2f} s after SIGINT"
