"""A server process killed with SIGKILL (or stopped) in the middle of a call: the sends of an
upload end (at the server's verdict, which a killed server's closed port brings within about a
second, or at the call's deadline) instead of going on being accepted for a call nobody will
answer, a call without a deadline ends once the failure detector declares the server failed, and
the next call, to a server started again, goes through; and a call's deadline counts from when
its caller made it, through a subscribe that a stopped server held up."""

import asyncio
import os
import re
import signal
import sys
import threading
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import stop  # noqa: E402
from server_process import ServerProcess  # noqa: E402
from settled import settled  # noqa: E402

PSK = "ab" * 32

SERVER = """
import json, sys, time
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
rpc = vyx.MeshRpc(mesh)

def slow(req):
    time.sleep(60)
    return b""

def chunks(req, sink):
    while sink.send(b"c"):
        time.sleep(0.01)

def collect(stream):
    return str(sum(len(chunk) for chunk in stream)).encode()

def echo(stream, sink):
    for chunk in stream:
        sink.send(chunk)

def silent(req, sink):
    time.sleep(60)

handles = [rpc.serve_client_stream("collect", collect), rpc.serve_duplex("echo", echo), rpc.serve("slow", slow),
           rpc.serve_streaming("chunks", chunks), rpc.serve("echo_len", lambda req: str(len(req)).encode()),
           rpc.serve_streaming("silent", silent)]
"""


def Server(caller, **mesh_kw):
    """The server in a process of its own, connected to `caller`."""
    return ServerProcess(caller, SERVER, PSK, **mesh_kw)


def open_client_stream(rpc, server, opts):
    call = rpc.call_client_stream(server, "collect", opts)
    return call, call.finish


def open_duplex(rpc, server, opts):
    call = rpc.call_duplex(server, "echo", opts)

    def finish():
        call.finish_sending()
        return b"".join(call)

    return call, finish


# How the server goes: killed, its closed port refuses the sends and the server's verdict ends
# the upload within about a second (tests/python/mesh/test_unreachable_peer.py); stopped, it
# answers nothing and refuses nothing, and the upload ends with its deadline.
GONE = [
    ("killed", signal.SIGKILL, vyx.RpcTransportError, 1.5),
    ("stopped", signal.SIGSTOP, vyx.RpcTimeoutError, 2.5),
]


@pytest.mark.parametrize("how, sig, error_type, bound_s", GONE, ids=[g[0] for g in GONE])
@pytest.mark.parametrize("shape", [open_client_stream, open_duplex])
def test_an_upload_to_a_gone_server_ends_and_sends_no_more(caller, shape, how, sig, error_type, bound_s):
    mesh, rpc = caller
    deadline_s = 2.0
    server = Server(mesh)
    try:
        call, _ = shape(rpc, server.node_id, {"deadline_ms": int(deadline_s * 1000)})
        started = time.monotonic()
        gone_at = None
        error = None
        # Sent until the sends fail, or well past the deadline (a send accepted then is the fault).
        while time.monotonic() - started < deadline_s + 5:
            if gone_at is None and time.monotonic() - started > 0.2:
                os.kill(server.proc.pid, sig)
                gone_at = time.monotonic()
            try:
                call.send(b"u" * 1000)
            except vyx.RpcError as e:
                error = e
                break
        ended = time.monotonic() - started
        assert gone_at is not None
        assert isinstance(error, error_type), error
        assert ended < bound_s + 0.5, ended
        call.close()
    finally:
        server.close()

    again = Server(mesh)
    try:
        call, finish = shape(rpc, again.node_id, {"deadline_ms": 10_000})
        for _ in range(3):
            call.send(b"v" * 100)
        assert finish() in (b"300", b"v" * 300)
    finally:
        again.close()


# A failure detector that declares a silent peer failed after three time-outs of a second.
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}


def unary(rpc, server):
    return rpc.call(server, "slow", b"")


def server_stream(rpc, server):
    for _ in rpc.call_streaming(server, "chunks", b""):
        pass


def upload(rpc, server):
    call = rpc.call_client_stream(server, "collect")
    call.send(b"u")
    time.sleep(0.5)  # the kill comes before the end of the upload
    return call.finish()


@pytest.mark.parametrize("shape, text", [
    (unary, "no response will arrive"),
    (server_stream, "response stream lost: the server's node was declared failed"),
    # It said "terminal sender dropped before response arrived" before.
    (upload, "response stream lost: the server's node was declared failed"),
])
def test_a_call_without_a_deadline_ends_once_its_killed_server_is_declared_failed(shape, text):
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    mesh.start()
    rpc = vyx.MeshRpc(mesh)
    try:
        server = Server(mesh, **QUICK)
        out = {}

        def run():
            try:
                shape(rpc, server.node_id)
            except vyx.RpcError as e:
                out["error"] = e
            out["ended"] = time.monotonic()

        try:
            t = threading.Thread(target=run)
            t.start()
            time.sleep(0.3)
            server.kill()
            killed = time.monotonic()
            t.join(30)
        finally:
            server.close()
        assert "ended" in out, "still waiting"
        assert isinstance(out.get("error"), vyx.RpcTransportError), out
        assert text in str(out["error"])
        assert out["ended"] - killed < 3 * 1.0 + 3

        again = Server(mesh, **QUICK)
        try:
            assert rpc.call_client_stream(again.node_id, "collect", {"deadline_ms": 10_000}).finish() == b"0"
        finally:
            again.close()
    finally:
        mesh.shutdown()


# An upload of chunks in pieces whose server goes: killed, its closed port brings the verdict
# within a second; stopped, the chunk's send gives up on it after two heartbeats unheard. Either
# way the caller is told that the call's server failed or went silent, with the send's cause
# after it; before, it read the channel layer's "publish: the receiver's node was declared
# failed" or "publish: subscriber silent for 2000 ms while its event was in pieces".
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGSTOP], ids=["killed", "stopped"])
@pytest.mark.parametrize("shape", [open_client_stream, open_duplex])
def test_an_upload_in_pieces_whose_server_goes_says_the_server_was_lost(shape, sig):
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    mesh.start()
    rpc = vyx.MeshRpc(mesh)
    server = Server(mesh, **QUICK)
    try:
        call, _ = shape(rpc, server.node_id, {})
        call.send(b"u" * (1 << 20))
        os.kill(server.proc.pid, sig)
        gone = time.monotonic()
        with pytest.raises(vyx.RpcTransportError) as e:
            while time.monotonic() - gone < 20:
                call.send(b"u" * (1 << 20))
        assert re.match(r"vrpc:transport: connection error: (request|response) stream lost: the server's node",
                        str(e.value)), str(e.value)
        assert time.monotonic() - gone < 3 * 1.0 + 3
        call.close()
    finally:
        server.close()
        mesh.shutdown()


def test_an_upload_of_small_frames_to_a_stopped_server_says_the_server_went_silent(caller):
    # Frames of one packet each fill the stream's window and then wait for the server's credit;
    # a stopped server grants none, sends no heartbeat, and is declared failed only after three
    # session time-outs (90 s by default). The send gives up once the server has gone unheard
    # for two heartbeats, and says it went silent, in a stream send's words, not only that the
    # stream was backpressured.
    mesh, rpc = caller
    server = Server(mesh)
    try:
        call = rpc.call_client_stream(server.node_id, "collect")
        call.send(b"u")
        stop(server.proc.pid)
        stopped = time.monotonic()
        with pytest.raises(vyx.RpcTransportError) as e:
            while time.monotonic() - stopped < 30:
                call.send(b"u" * 1000)
        took = time.monotonic() - stopped
        assert re.fullmatch(r"vrpc:transport: connection error: request stream lost: the server's node failed or "
                            r"went silent \(stream send: no packet from peer 0x[0-9a-f]+ for \d+ s: it may be stopped "
                            r"or unreachable\)", str(e.value)), str(e.value)
        assert took < 10 + 3, took
        call.close()
    finally:
        server.close()


def test_an_upload_stalled_on_a_silent_server_ends_soon_after_shutdown():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    mesh.start()
    rpc = vyx.MeshRpc(mesh)
    server = Server(mesh)
    out = {}
    try:
        call = rpc.call_client_stream(server.node_id, "collect")
        # Stopped, not killed: a killed server's closed port refuses the sends, and its verdict
        # would end the upload long before the shutdown.
        stop(server.proc.pid)

        def run():
            try:
                # No deadline, and the failure detector's defaults: nothing ends the wait on
                # credit but the node's stop.
                while True:
                    call.send(b"u" * 1000)
            except vyx.RpcError as e:
                out["error"] = e
            out["ended"] = time.monotonic()

        t = threading.Thread(target=run)
        t.start()
        time.sleep(1.0)
        assert "ended" not in out, out
        stopping = time.monotonic()
        mesh.shutdown()
        t.join(15)
        assert "ended" in out, "the upload still waits"
        assert out["ended"] - stopping < 2.5, out["ended"] - stopping
    finally:
        server.close()
        mesh.shutdown()


def test_a_unary_call_whose_request_waits_on_a_stopped_server_ends_at_its_deadline(caller):
    # A request past one packet goes in pieces, each waiting for the server's credit; a stopped
    # server grants none and is declared failed only after three session time-outs (90 s by
    # default). The call's deadline bounds the request's send too, and so does that of the next
    # call, whose request waits behind it.
    mesh, rpc = caller
    server = Server(mesh)
    try:
        assert rpc.call(server.node_id, "echo_len", b"x" * 100, {"deadline_ms": 5000}) == b"100"
        stop(server.proc.pid)
        for size in (1_000_000, 100):
            started = time.monotonic()
            with pytest.raises(vyx.RpcTimeoutError):
                rpc.call(server.node_id, "echo_len", b"y" * size, {"deadline_ms": 2000})
            assert time.monotonic() - started < 2.5, (size, time.monotonic() - started)
        os.kill(server.proc.pid, signal.SIGCONT)
    finally:
        server.close()


def epoll_instances():
    def count():
        n = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                n += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventpoll]"
            except OSError:
                pass
        return n

    return settled(count, step=0.1, within=2.0)


def hold_back_behind_a_request_in_pieces(rpc, server):
    """The stream's turn held by a request in pieces that waits for the server's credit."""
    ahead = threading.Thread(target=call_into, args=(rpc, server, 1_000_000, {"deadline_ms": 3000}, 1, []))
    ahead.start()
    time.sleep(0.2)
    return ahead.join


def hold_back_nothing(rpc, server):
    """Nothing but the calls themselves, more of them at once than the stream's window holds."""
    return lambda: None


def call_into(rpc, server, size, opts, times, into):
    for _ in range(times):
        try:
            into.append(rpc.call(server, "echo_len", b"y" * size, opts))
        except vyx.RpcTimeoutError:
            into.append("timeout")
        except vyx.RpcServerError:
            # Calls let go at once by a resumed server may find its blocking places all taken.
            into.append("refused")


# A call with a deadline gives up at it, the server still stopped; one without waits until the
# server is resumed. (threads, calls each)
BEHIND = [
    (hold_back_behind_a_request_in_pieces, {"deadline_ms": 200}, 4, 3, "timeout"),
    (hold_back_nothing, {"deadline_ms": 200}, 40, 1, "timeout"),
    (hold_back_nothing, {}, 40, 1, b"100"),
]


@pytest.mark.parametrize("hold_back, opts, threads, calls, outcome", BEHIND, ids=["turn", "window", "window-no-deadline"])
def test_calls_whose_requests_waited_for_their_send_leave_their_threads_no_reactor(
    caller, hold_back, opts, threads, calls, outcome
):
    # A request that cannot leave at once is sent from a task (or, before, waited for room on
    # the calling thread), and the call waits for it. The calling thread drives its call in a
    # context of its own; a timer made there starts that context's reactor for good (one more
    # epoll instance of the process), and every later call driven in it polls through
    # epoll_wait and is woken through epoll_ctl.
    mesh, rpc = caller
    server = Server(mesh)
    try:
        assert rpc.call(server.node_id, "echo_len", b"x" * 100, {"deadline_ms": 5000}) == b"100"
        stop(server.proc.pid)
        held = hold_back(rpc, server.node_id)
        before = epoll_instances()
        outcomes = []
        args = (rpc, server.node_id, 100, opts, calls, outcomes)
        behind = [threading.Thread(target=call_into, args=args) for _ in range(threads)]
        for t in behind:
            t.start()
        if "deadline_ms" not in opts:
            time.sleep(0.3)
            os.kill(server.proc.pid, signal.SIGCONT)
        for t in behind:
            t.join()
        after = epoll_instances()
        os.kill(server.proc.pid, signal.SIGCONT)
        held()
        assert len(outcomes) == threads * calls and set(outcomes) <= {outcome, "refused"}, outcomes
        # Fewer when an earlier test's runtimes went meanwhile.
        assert after <= before
    finally:
        server.close()


def sync_call(mesh, server, opts):
    return vyx.MeshRpc(mesh).call(server, "slow", b"", opts)


def async_call(mesh, server, opts):
    async def run():
        return await vyx.AsyncMeshRpc(mesh).call(server, "slow", b"", opts)

    return asyncio.run(run())


def stream_call(mesh, server, opts):
    return next(iter(vyx.MeshRpc(mesh).call_streaming(server, "silent", b"", opts)))


@pytest.mark.parametrize("make_call", [sync_call, async_call, stream_call], ids=["sync", "async", "stream"])
def test_a_deadline_counts_from_the_call_through_a_subscribe_a_stopped_server_held_up(caller, make_call):
    # The first call of a service subscribes to its reply channel first. The server is stopped
    # for the first 0.6 s of the call, so the subscribe is answered only then; the handler
    # never answers (a unary call, or the first pull of a server stream). The time-out comes at
    # the deadline of the caller's clock, and says how long the call took from its start, the
    # subscribe included.
    mesh, _ = caller
    server = Server(mesh)
    resume = threading.Timer(0.6, os.kill, (server.proc.pid, signal.SIGCONT))
    try:
        stop(server.proc.pid)
        resume.start()
        started = time.monotonic()
        with pytest.raises(vyx.RpcTimeoutError) as e:
            make_call(mesh, server.node_id, {"deadline_ms": 2000})
        took_ms = (time.monotonic() - started) * 1000
        resume.join()
        elapsed_ms = int(re.fullmatch(r"vrpc:timeout: elapsed_ms=(\d+)", str(e.value)).group(1))
        assert 2000 <= elapsed_ms <= took_ms + 1, (elapsed_ms, took_ms)
        assert took_ms < 2500, took_ms
    finally:
        resume.cancel()
        server.close()
