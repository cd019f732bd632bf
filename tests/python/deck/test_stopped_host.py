"""A node hosting a supervisor, stopped (SIGSTOP) past its caller's session time-out while an
operator on another node reads a served log stream, then let go on (SIGCONT)."""

import json
import os
import signal
import sys
import threading
import time

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import ServerProcess  # noqa: E402

PSK = "d4" * 32
# Heartbeats every 500 ms, a peer silent for 3 s is declared failed.
LIVENESS = {"heartbeat_interval_ms": 500, "session_timeout_ms": 3000}

HOST = """
import json, sys, time
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
sdk = vyx.ZiveVoDaemonSdk.start({"this_node": 7, "tick_interval_ms": 10})
deck = vyx.DeckClient.from_zivevo(sdk, vyx.OperatorIdentity.generate(), {"snapshot_poll_interval_ms": 5})

class Counted:
    name = "counted"
    health_calls = 0
    def process(self, event):
        return None
    def health(self):
        Counted.health_calls += 1
        return None

handles = [sdk.register_daemon(Counted(), vyx.Identity.generate()) for _ in range(3)]
rpc = vyx.MeshRpc(mesh)

def logs(req, sink):
    for record in deck.subscribe_logs():
        sink.send(record["message"].encode())

def probe(req):
    # A command and a log line, then the rate of the daemons' health readings over 300 ms.
    commit = deck.admin.cordon(7)
    handles[0].publish_log("info", req.decode())
    calls, started = Counted.health_calls, time.monotonic()
    time.sleep(0.3)
    per_second = (Counted.health_calls - calls) / len(handles) / (time.monotonic() - started)
    snap = json.loads(deck.status())
    return json.dumps({"commit": commit["commit_id"], "health_per_s": per_second,
                       "running": deck.status_summary()["daemons"]["running"],
                       "audit": len(snap["admin_audit"]), "logs": [r["message"] for r in snap["log_ring"]]}).encode()

served = [rpc.serve_streaming("logs", logs), rpc.serve("probe", probe)]
"""


def test_a_stopped_host_is_given_up_by_its_reader_and_resumes_its_supervisor_where_it_stood():
    caller = vyx.VyxMesh("127.0.0.1:0", PSK, **LIVENESS)
    caller.start()
    host = ServerProcess(caller, HOST, PSK, **LIVENESS)
    rpc = vyx.MeshRpc(caller)
    try:
        before = json.loads(rpc.call(host.node_id, "probe", b"before", {"deadline_ms": 5000}))
        assert (before["commit"], before["running"], before["logs"]) == (1, 3, ["before"])
        # Ticks of 10 ms read each daemon's health about 100 times a second.
        assert 50 < before["health_per_s"] < 150, before

        read, ended = [], []

        def reader():
            try:
                for item in rpc.call_streaming(host.node_id, "logs", b"", {"deadline_ms": 600_000}):
                    read.append(item.decode())
                ended.append(("ended without a word", time.monotonic()))
            except vyx.RpcError as e:
                ended.append((str(e), time.monotonic()))

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        deadline = time.monotonic() + 5
        while not read and time.monotonic() < deadline:
            time.sleep(0.01)
        assert read == ["before"]

        os.kill(host.proc.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            t.join(25)
            assert ended, "the reader still waits on the stopped host"
            text, at = ended[0]
            assert "declared failed" in text, text
            assert at - stopped < 20, at - stopped
        finally:
            os.kill(host.proc.pid, signal.SIGCONT)
        resumed = time.monotonic()

        # Once heard from again the host answers, its supervisor where it stood: the next commit
        # id, the audit and log rings kept, the daemons running, the ticks at their period (the
        # ones missed while stopped are not fired in a burst).
        after = None
        while after is None:
            try:
                after = json.loads(rpc.call(host.node_id, "probe", b"after", {"deadline_ms": 5000}))
            except vyx.RpcNoRouteError:
                assert time.monotonic() - resumed < 10, "the host is not heard from again"
                time.sleep(0.1)
        assert (after["commit"], after["audit"], after["running"]) == (2, 2, 3), after
        assert after["logs"] == ["before", "after"]
        assert 50 < after["health_per_s"] < 150, after
        fresh = rpc.call_streaming(host.node_id, "logs", b"", {"deadline_ms": 10_000})
        assert [next(fresh).decode() for _ in range(2)] == ["before", "after"]
        fresh.close()
        print(f"reader gave up {ended[0][1] - stopped:.2f} s after the stop; "
              f"answered {time.monotonic() - resumed:.2f} s after the resume")
    finally:
        host.close()
        caller.shutdown()
