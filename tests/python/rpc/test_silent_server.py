"""Unary calls toward a server whose process is stopped (SIGSTOP: its port stays open, nothing
comes back to refuse them), synchronous and awaited, with the default heartbeats: once the
calls that left fill the request stream's credit, the ones behind them wait for credit that
will not come, and end saying the server is silent (no packet of it for two heartbeat periods,
10 s) as a stream send does, naming the server and the seconds; a call whose deadline comes
first ends with its time-out. Once the server continues, the calls that left are answered and
the next call goes."""

import asyncio
import os
import re
import signal
import statistics
import sys
import threading
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import stop  # noqa: E402
from server_process import ServerProcess  # noqa: E402

PSK = "ab" * 32
SILENT_AFTER = 10.0  # two heartbeat periods of 5 s
SLACK = 3.0

# A coroutine handler: the calls held up by the stop all arrive at once when it ends, and
# blocking handlers would take 16 of them and refuse the rest as overloaded.
SERVER = """
import json, sys
import vyx
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))

async def echo_len(req):
    return str(len(req)).encode()

handles = [vyx.AsyncMeshRpc(mesh).serve("echo_len", echo_len)]
"""

# Calls of 2,000 bytes: the first 30 or so fill the request stream's credit of 64 KiB.
CALLS = 60
BODY = b"c" * 2000
SHORT_DEADLINE_S = 3.0
LATER_S, LATER_CALLS = 5.0, 12


def silent_text(node_id):
    return (r"vrpc:transport: connection error: request stream lost: the server's node failed or went silent "
            rf"\(stream send: no packet from peer {node_id:#x} for (\d+) s: it may be stopped or unreachable\)")


def outcome(e, node_id):
    if e is None:
        return "ok"
    if isinstance(e, vyx.RpcTimeoutError):
        return "timeout"
    m = re.fullmatch(silent_text(node_id), str(e))
    if m:
        assert int(m.group(1)) >= SILENT_AFTER, str(e)
        return "silent"
    return f"other: {type(e).__name__}: {e}"


def run_sync(mesh, rpc, server, opts_of, began, calls, seen):
    """The calls `calls` (their numbers), each on a thread of its own, adding (number, seconds
    since `began`, outcome) to `seen` as they end; gives a join."""

    def one(i):
        e = None
        try:
            assert rpc.call(server, "echo_len", BODY, opts_of(i)) == str(len(BODY)).encode()
        except vyx.RpcError as x:
            e = x
        seen.append((i, time.monotonic() - began, outcome(e, server)))

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in calls]
    for t in threads:
        t.start()
    return lambda within: [t.join(within) for t in threads]


def run_async(mesh, rpc, server, opts_of, began, calls, seen):
    arpc = vyx.AsyncMeshRpc(mesh)
    loop = asyncio.new_event_loop()

    async def one(i):
        e = None
        try:
            assert await arpc.call(server, "echo_len", BODY, opts_of(i)) == str(len(BODY)).encode()
        except vyx.RpcError as x:
            e = x
        seen.append((i, time.monotonic() - began, outcome(e, server)))

    async def all_of():
        await asyncio.gather(*(one(i) for i in calls))

    t = threading.Thread(target=lambda: loop.run_until_complete(all_of()), daemon=True)
    t.start()
    return lambda within: t.join(within)


@pytest.mark.hang_seconds(180)
@pytest.mark.parametrize("stopped_s", [5, 30])
@pytest.mark.parametrize("run", [run_sync, run_async], ids=["sync", "asyncio"])
def test_calls_toward_a_stopped_server_say_it_is_silent_or_time_out_and_go_once_it_continues(caller, run, stopped_s):
    mesh, rpc = caller
    server = ServerProcess(mesh, SERVER, PSK)
    try:
        assert rpc.call(server.node_id, "echo_len", b"x") == b"1"
        stop(server.proc.pid)
        stopped = time.monotonic()
        # Every third call has a deadline shorter than the silence bound: it times out first.
        # A second wave starts 5 s into the stop: its calls that wait are told at the same time
        # as the first's, counted from the server's last packet, not from their own wait.
        short = lambda i: i % 3 == 0  # noqa: E731
        opts = lambda i: {"deadline_ms": int(SHORT_DEADLINE_S * 1000)} if short(i) else {}  # noqa: E731
        seen = []
        joins = [run(mesh, rpc, server.node_id, opts, stopped, range(CALLS), seen)]
        time.sleep(LATER_S)
        joins.append(run(mesh, rpc, server.node_id, opts, stopped, range(CALLS, CALLS + LATER_CALLS), seen))
        time.sleep(stopped_s - LATER_S)
        os.kill(server.proc.pid, signal.SIGCONT)
        for join in joins:
            join(60)
        assert len(seen) == CALLS + LATER_CALLS, seen

        by = {}
        for i, t, o in seen:
            by.setdefault(o, []).append((i, t))
        assert set(by) <= {"ok", "timeout", "silent"}, by
        # Silent once the server's last packet (the answer just before the stop) is two
        # heartbeats old, and not before; a time-out is a short deadline's, at its time.
        assert all(SILENT_AFTER - 0.5 < t < SILENT_AFTER + SLACK for _, t in by.get("silent", [])), by
        assert all(short(i) and 0 < t - SHORT_DEADLINE_S - (LATER_S if i >= CALLS else 0) < 1.5
                   for i, t in by.get("timeout", [])), by
        if stopped_s > SILENT_AFTER + SLACK:
            told = [t for _, t in by.get("silent", [])]
            assert told and any(i >= CALLS for i, _ in by["silent"]), by
            print(f"silent said {min(told):.2f} / {statistics.median(told):.2f} / {max(told):.2f} s "
                  f"(min/median/max) after the stop, {len(told)} calls")
        else:
            assert "silent" not in by, by
        # The calls that left before the stop's silence was found were answered once it continued.
        assert by.get("ok"), by
        assert rpc.call(server.node_id, "echo_len", b"after", {"deadline_ms": 10_000}) == b"5"
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
        server.close()
