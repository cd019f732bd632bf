"""`async def` handlers on the dispatcher loop, and awaitable calls delivered to the caller's
event loop."""

import asyncio
import subprocess
import sys
import threading
import time

import pytest

import vyx


def dispatcher_threads():
    return [t for t in threading.enumerate() if t.name == "vyx-py-async-dispatcher"]


def test_coroutine_handlers_run_on_one_dispatcher_loop(pair):
    (_, client), (server_mesh, server_mesh_rpc) = pair
    server = vyx.AsyncMeshRpc(server_mesh)
    seen = []

    async def echo(req):
        await asyncio.sleep(0)
        seen.append(threading.current_thread().name)
        return req + b"!"

    async def fails(req):
        raise ValueError("boom")

    async def app(req):
        raise vyx.RpcAppError(0x8000, b"typed")

    with server.serve("aecho", echo), server.serve("afail", fails), server.serve("aapp", app):
        # Several callers at once: the first dispatches race to start the loop.
        results = []
        threads = [threading.Thread(target=lambda i=i: results.append(client.call(server_mesh.node_id, "aecho", bytes([i]))))
                   for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert sorted(results) == [bytes([i]) + b"!" for i in range(4)]
        assert len(dispatcher_threads()) == 1 and dispatcher_threads()[0].daemon
        assert set(seen) == {"vyx-py-async-dispatcher"}
        with pytest.raises(vyx.RpcServerError, match="message=Python async handler raised: ValueError: boom$"):
            client.call(server_mesh.node_id, "afail", b"")
        with pytest.raises(vyx.RpcServerError, match="^vrpc:server_error: status=0x8000 message=typed$"):
            client.call(server_mesh.node_id, "aapp", b"")


def test_time_out_cancels_the_coroutine(pair):
    (_, client), (server_mesh, _) = pair
    server = vyx.AsyncMeshRpc(server_mesh)
    cancelled = threading.Event()

    async def sleeps(req):
        try:
            await asyncio.sleep(5)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return b"late"

    with server.serve("asleep", sleeps, handler_timeout_ms=200):
        with pytest.raises(vyx.RpcServerError, match="Python async handler did not respond within 200 ms$"):
            client.call(server_mesh.node_id, "asleep", b"")
        assert cancelled.wait(2)


def test_a_coroutine_that_returns_no_bytes(pair):
    (_, client), (server_mesh, _) = pair
    server = vyx.AsyncMeshRpc(server_mesh)

    async def text(req):
        return "text"

    with server.serve("atext", text):
        with pytest.raises(vyx.RpcServerError, match="Python handler must return bytes: TypeError: "):
            client.call(server_mesh.node_id, "atext", b"")


def test_a_sync_handler_given_to_the_async_class_runs_on_the_blocking_pool(pair):
    (_, client), (server_mesh, _) = pair
    server = vyx.AsyncMeshRpc(server_mesh)
    with server.serve("plain", lambda req: threading.current_thread().name.encode()):
        assert client.call(server_mesh.node_id, "plain", b"") != b"vyx-py-async-dispatcher"


def test_awaitable_call_resolves_and_cancels(pair):
    (client_mesh, _), (server_mesh, server) = pair
    aclient = vyx.AsyncMeshRpc(client_mesh)

    def slow(req):
        time.sleep(0.8)
        return b"late"

    async def scenario():
        assert await aclient.call(server_mesh.node_id, "echo", b"hi") == b"hi"
        assert await aclient.call(server_mesh.node_id, "echo", b"") == b""
        with pytest.raises(vyx.RpcNoRouteError):
            await aclient.call(255, "echo", b"")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(aclient.call(server_mesh.node_id, "slow", b""), 0.2)
        # Nothing is set on the cancelled future later, and the loop goes on.
        await asyncio.sleep(1.0)
        assert await aclient.call(server_mesh.node_id, "echo", b"after") == b"after"

    with server.serve("echo", lambda req: req), server.serve("slow", slow):
        asyncio.run(scenario())
    with pytest.raises(RuntimeError):
        aclient.call(server_mesh.node_id, "echo", b"")  # no running loop: nothing starts


# The dispatcher loop is process-wide: stopping it is checked in a process of its own, so the
# coroutine handlers of later tests keep theirs.
STOPPED_LOOP_SCRIPT = r"""
import asyncio, threading, time
import vyx

PSK = "ab" * 32
server_mesh, caller = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
t = threading.Thread(target=lambda: server_mesh.accept(caller.node_id))
t.start()
caller.connect(server_mesh.local_addr, server_mesh.public_key, server_mesh.node_id)
t.join(10)
server_mesh.start()
caller.start()
client, server = vyx.MeshRpc(caller), vyx.AsyncMeshRpc(server_mesh)
loops = []

async def grab(req):
    loops.append(asyncio.get_running_loop())
    return b"ok"

with server.serve("grab", grab):
    assert client.call(server_mesh.node_id, "grab", b"") == b"ok"
    loops[0].call_soon_threadsafe(loops[0].stop)
    time.sleep(0.2)
    t0 = time.monotonic()
    try:
        client.call(server_mesh.node_id, "grab", b"")
        raise SystemExit("the call succeeded")
    except vyx.RpcServerError as e:
        print(str(e))
    print("elapsed", time.monotonic() - t0)
caller.shutdown()
server_mesh.shutdown()
"""


def test_a_stopped_dispatcher_loop_fails_the_dispatch():
    out = subprocess.run([sys.executable, "-c", STOPPED_LOOP_SCRIPT], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].endswith("Python handler raised: RuntimeError: async handler dispatcher loop is not running")
    assert float(lines[1].split()[1]) < 5  # failed at once, not by the 60 s handler time-out


# SystemExit or KeyboardInterrupt out of a coroutine handler, in a process of its own: before,
# it stopped the process-wide dispatcher loop.
RAISING_BASE_SCRIPT = STOPPED_LOOP_SCRIPT.split("client, server =")[0] + r"""
client, server = vyx.MeshRpc(caller), vyx.AsyncMeshRpc(server_mesh)

async def leaves(req):
    raise SystemExit(3) if req == b"exit" else KeyboardInterrupt()

async def echo(req):
    return req

with server.serve("leaves", leaves), server.serve("echo", echo):
    for req, name in ((b"exit", "SystemExit: 3"), (b"interrupt", "KeyboardInterrupt")):
        t0 = time.monotonic()
        try:
            client.call(server_mesh.node_id, "leaves", req, {"deadline_ms": 10000})
            raise AssertionError("the call succeeded")
        except vyx.RpcServerError as e:
            assert "Python async handler raised: " + name in str(e), str(e)
        assert time.monotonic() - t0 < 5, "answered by the deadline, not by the handler"
        assert client.call(server_mesh.node_id, "echo", b"next", {"deadline_ms": 10000}) == b"next"
caller.shutdown()
server_mesh.shutdown()
print("OK")
"""


def test_system_exit_out_of_a_coroutine_handler_fails_its_call_and_the_loop_serves_on():
    out = subprocess.run([sys.executable, "-c", RAISING_BASE_SCRIPT], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "OK", out.stdout + out.stderr
