"""Handlers that call the library again: a plain vRPC handler, an `async def` one and an agent
task's coroutine call other services (on their own node and on the peer), fetch a blob, append
to a log and sync it, publish, and then shut their own node down or close the serving of their
own service. Each case is a program of its own, run under a time-out, so that a deadlock shows
as its time and a crash as its exit status.

An `async def` handler runs on the process's one dispatcher thread. A blocking call made there
to a service that another coroutine of this process answers would wait for ever (for its
deadline, when it has one): that coroutine needs the very thread the call holds. Such a call is
refused at once; one that a plain handler or another process answers still waits as before."""

import ast
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from pair_program import PAIR  # noqa: E402

SETUP = PAIR + """
import asyncio, random
import _vyx

server_rpc, caller_rpc, server_async = vyx.MeshRpc(server), vyx.MeshRpc(caller), vyx.AsyncMeshRpc(server)


async def async_echo(request):
    await asyncio.sleep(0)
    return request


services = [server_rpc.serve("plain", lambda r: r), server_async.serve("coro", async_echo),
            caller_rpc.serve("peer", lambda r: r)]
log = vyx.Rezaz().open_file("log")
server.register_channel("news")

holder = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(caller, holder)
_vyx.serve_blob_transfer(server, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
blob = random.Random(3).randbytes(1 << 16)


class Discard:  # lets blob_publish compute the reference
    def store(self, blob_ref, data):
        pass


_vyx.register_blob_adapter("hashes", Discard())
ref = _vyx.BlobRef.from_encoded(_vyx.blob_publish("hashes", "mesh://b", blob))
holder.store(ref, blob)
DEADLINE = {"deadline_ms": 10000}

# What every handler does, in this order; each value is what the call answered.
BLOCKING = {
    "plain service here": lambda: server_rpc.call(server.node_id, "plain", b"a", DEADLINE),
    "peer's service": lambda: server_rpc.call(caller.node_id, "peer", b"b", DEADLINE),
    "blob fetch": lambda: len(_vyx.fetch_blob(server, caller.node_id, ref)) == len(blob),
    "log append and sync": lambda: (log.append(b"e"), log.sync())[0] >= 0,
    "publish": lambda: server.publish("news", b"p")["errors"],
}


def run_all():
    return {name: call() for name, call in BLOCKING.items()}


async def run_all_async():
    out = run_all()
    out["async service here"] = await server_async.call(server.node_id, "coro", b"c", DEADLINE)
    out["peer's service awaited"] = await server_async.call(caller.node_id, "peer", b"d", DEADLINE)
    return out
"""

ANSWERS = {"plain service here": b"a", "peer's service": b"b", "blob fetch": True, "log append and sync": True,
           "publish": []}
ASYNC_ANSWERS = {**ANSWERS, "async service here": b"c", "peer's service awaited": b"d"}

HANDLERS = {
    "plain handler": ("""
served = server_rpc.serve("h", lambda r: repr(run_all()).encode())
print(caller_rpc.call(server.node_id, "h", b"", {"deadline_ms": 20000}).decode(), flush=True)
""", ANSWERS),
    "async def handler": ("""
async def h(request):
    return repr(await run_all_async()).encode()
served = server_async.serve("h", h)
print(caller_rpc.call(server.node_id, "h", b"", {"deadline_ms": 20000}).decode(), flush=True)
""", ASYNC_ANSWERS),
    "agent task": ("""
async def work(task_id, prompt, refs, tags):
    return repr(await run_all_async())
served = server.serve_a2a(work)
task = caller.submit_task(server.node_id, "go")
for _ in range(400):
    status = caller.task_status(server.node_id, task)
    if '"running"' not in status:
        break
    time.sleep(0.05)
import json
print(json.loads(status)["state"]["result_ref"], flush=True)
""", ASYNC_ANSWERS),
}

END = """
server.shutdown()
caller.shutdown()
"""


def run(program, timeout=40):
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert "Traceback" not in done.stderr and "terminate called" not in done.stderr, done.stderr[-2000:]
    return done.stdout.strip().splitlines()


@pytest.mark.parametrize("handler", HANDLERS)
def test_a_handler_calls_services_here_and_on_the_peer_fetches_logs_and_publishes(handler):
    body, answers = HANDLERS[handler]
    lines = run(SETUP + body + END)
    assert ast.literal_eval(lines[-1]) == answers


# How the handler ends its owner, and what its caller sees: the answer, and what a second call
# gets (a node shut down refuses it or has reset the call's stream, as the timing falls).
OWNERS = {
    "shuts its own node down": ("server.shutdown()", "RpcServerError vrpc:server_error: status=0x0006 message=server "
                                "shut down during handler execution", ("server shutting down", "it shut down")),
    "closes the serving of its own service": ("served[0].close()", "answer", ("status=0x0004 message=service closed",)),
}


@pytest.mark.parametrize("kind", ["plain", "async def"])
@pytest.mark.parametrize("owner", OWNERS)
def test_a_handler_that_ends_its_own_owner_answers_and_the_next_call_is_refused(kind, owner):
    ends, first, second = OWNERS[owner]
    serve = ("served = [server_rpc.serve('h', h)]" if kind == "plain" else
             "served = [server_async.serve('h', h)]")
    program = SETUP + f"""
server_id = server.node_id
{"async " if kind != "plain" else ""}def h(request):
    {ends}
    return b"answer"
{serve}
def call():
    started = time.monotonic()
    try:
        out = caller_rpc.call(server_id, "h", b"", {{"deadline_ms": 10000}}).decode()
    except vyx.RpcError as e:
        out = f"{{type(e).__name__}} {{e}}"
    print(round(time.monotonic() - started, 3), out, flush=True)
call()
call()
""" + END
    answers = [line.split(" ", 1) for line in run(program)]
    assert answers[0][1] == first, answers
    assert answers[1][1].startswith("Rpc") and any(text in answers[1][1] for text in second), answers
    assert all(float(took) < 2 for took, _ in answers), answers


# A blocking call made on the dispatcher thread (by an async def handler or an agent task):
# what it reaches, and the refusal it meets (None: it is answered).
BLOCKED = {
    "a coroutine service here": ('server_rpc.call(server.node_id, "coro", b"x", DEADLINE)', 'MeshRpc.call to service "coro"'),
    "the same by service": ('server_rpc.call_service("coro", b"x", DEADLINE)', 'MeshRpc.call_service to service "coro"'),
    "a coroutine service here, streaming": ('next(server_rpc.call_streaming(server.node_id, "coro_stream", b"x", DEADLINE))',
                                            'MeshRpc.call_streaming to service "coro_stream"'),
    "a tool published here": ('server_rpc.call(server.node_id, tool.tools[0], b"{}", DEADLINE)',
                              'MeshRpc.call to service "echo_tool_'),
    "the same through a capability gateway": ('gateway.invoke(f"{server.node_id}/{tool.tools[0]}")',
                                              'CapabilityGateway.invoke to service "echo_tool_'),
    "a plain service here": ('server_rpc.call(server.node_id, "plain", b"x", DEADLINE)', None),
    "a name served by a coroutine, then again by a plain handler":
        ('(reserved.close(), server_rpc.serve("again", lambda r: r), server_rpc.call(server.node_id, "again", b"x", '
         'DEADLINE))[2]', None),
}


@pytest.mark.parametrize("where", ["async def handler", "agent task"])
@pytest.mark.parametrize("case", BLOCKED)
def test_a_blocking_call_on_the_dispatcher_thread_that_only_a_coroutine_here_answers_is_refused_at_once(where, case):
    call, refusal = BLOCKED[case]
    program = SETUP + f"""
async def stream(request, sink):
    await sink.send(request)
stream_served = server_async.serve_streaming("coro_stream", stream)
reserved = server_async.serve("again", async_echo)

async def tool_call(name, args):
    return "answered"
tool = server.publish_tools([("echo tool", "answers", '{{"type": "object"}}')], tool_call, allow_any_caller=True)
import os, tempfile
pins_dir = tempfile.TemporaryDirectory()  # removed at exit
pins = os.path.join(pins_dir.name, "pins.json")
vyx.PinStore(pins).approve(f"{{server.node_id}}/{{tool.tools[0]}}")
gateway = vyx.CapabilityGateway(server, pins)

def attempt():
    started = time.monotonic()
    try:
        out = repr({call})
    except Exception as e:
        out = f"{{type(e).__name__}}: {{e}}"
    return f"{{time.monotonic() - started:.3f}} {{out}}"
""" + ("""
async def h(request):
    return attempt().encode()
served = server_async.serve("h", h)
print(caller_rpc.call(server.node_id, "h", b"", {"deadline_ms": 20000}).decode(), flush=True)
""" if where == "async def handler" else """
import json
async def work(task_id, prompt, refs, tags):
    return attempt()
served = server.serve_a2a(work)
task = caller.submit_task(server.node_id, "go")
for _ in range(400):
    status = caller.task_status(server.node_id, task)
    if '"running"' not in status:
        break
    time.sleep(0.05)
print(json.loads(status)["state"]["result_ref"], flush=True)
""") + END
    took, out = run(program)[-1].split(" ", 1)
    assert float(took) < 1, (took, out)
    if refusal is None:
        assert out == "b'x'", out
    else:
        assert out.startswith("RuntimeError: " + refusal), out
        assert "cannot wait on the asyncio dispatcher thread (inside an async handler or callback)" in out, out
