"""Tools published from Python on loopback nodes of this process: the tools of the real MCP
"everything" server (through a small Node host running the real MCP client), answered by a
coroutine callback and called from another node; the handler's result shapes and failures; the
publication handle; and the MCP helper functions."""

import asyncio
import contextvars
import gc
import json
import os
import pathlib
import subprocess
import threading
import time

import pytest

import vyx

PSK = "ab" * 32
SUPPORT = pathlib.Path(__file__).resolve().parents[2] / "support"


def connect(a, b):
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


@pytest.fixture
def nodes():
    """(provider, consumer, consumer's MeshRpc)."""
    provider, consumer = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    connect(provider, consumer)
    provider.start()
    consumer.start()
    yield provider, consumer, vyx.MeshRpc(consumer)
    consumer.shutdown()
    provider.shutdown()


class McpHost:
    """The Node host: the real MCP client against the real server over stdio."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", str(SUPPORT / "mcp_host.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.tools = json.loads(self.proc.stdout.readline())["tools"]
        self.lock = threading.Lock()
        self.next_id = 0

    def call(self, name, arguments):
        with self.lock:
            self.next_id += 1
            self.proc.stdin.write(json.dumps({"id": self.next_id, "name": name, "arguments": arguments}) + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


@pytest.fixture
def host():
    if not (SUPPORT / "node_modules" / "@modelcontextprotocol" / "server-everything").is_dir():
        pytest.skip("the MCP test peers are not installed (make deps runs npm ci in tests/support)")
    h = McpHost()
    yield h
    h.close()


def call_tool(rpc, provider, tool_id, arguments):
    return json.loads(rpc.call(provider.node_id, tool_id, json.dumps(arguments).encode()))


def test_the_real_servers_tools_are_served_and_called_through_the_mcp_client(nodes, host):
    provider, consumer, rpc = nodes
    assert len(host.tools) == 13

    async def forward(name, args_json):
        reply = await asyncio.get_running_loop().run_in_executor(None, host.call, name, json.loads(args_json))
        result = reply["result"]
        text = "".join(item.get("text", "") for item in result["content"] if item.get("type") == "text")
        return text, bool(result.get("isError", False))

    entries = [(t["name"], t.get("description"), json.dumps(t["inputSchema"])) for t in host.tools]
    handle = provider.publish_tools(entries, forward, allow_any_caller=True)
    assert handle.serving
    assert handle.tools == sorted(t["name"] for t in host.tools)  # their names are channel-safe ids
    assert handle.skipped_tools == []
    assert call_tool(rpc, provider, "echo", {"message": "hi"}) == {
        "content": [{"text": "Echo: hi", "type": "text"}], "isError": False}
    assert call_tool(rpc, provider, "get-sum", {"a": 2, "b": 3})["content"][0]["text"].endswith("5.")
    # The describe service lists every tool with its schema hash.
    catalog = json.loads(rpc.call(provider.node_id, "mcp.bridge.describe", b'{"tool_id":"echo"}'))
    [echo] = catalog["tools"]
    assert list(echo)[:4] == ["tool_id", "name", "description", "input_schema"]
    assert echo["credential_status"] == "none" and echo["version"] == "0"
    # The whole catalogue is past one packet: it arrives whole, and a search lists every tool.
    everything = json.loads(rpc.call(provider.node_id, "mcp.bridge.describe", b"{}"))
    assert sorted(t["tool_id"] for t in everything["tools"]) == handle.tools
    found = json.loads(vyx.CapabilityGateway(consumer).search(""))["capabilities"]
    assert sorted(r["name"] for r in found) == handle.tools
    handle.withdraw()
    assert not handle.serving and handle.tools == []


def test_results_shapes_and_handler_failures(nodes):
    provider, consumer, rpc = nodes

    raised = {"raises": ValueError("nope"), "cancels": asyncio.CancelledError()}

    async def tool(name, args_json):
        if name in raised:
            raise raised[name]
        return {
            "plain": lambda: "text " + args_json,
            "err_true": lambda: ("bad", True),
            "err_zero": lambda: ("fine", 0),
            "err_two": lambda: ("bad", 2),
            "number": lambda: 42,
            "triple": lambda: ("a", True, 1),
        }[name]()

    names = ("plain", "err_true", "err_zero", "err_two", "number", "triple", "raises", "cancels")
    entries = [(n, None, "{}") for n in names]
    handle = provider.publish_tools(entries, tool, allow_any_caller=True)
    assert call_tool(rpc, provider, "plain", {"b": 1, "a": [1.5]})["content"][0]["text"] == 'text {"a":[1.5],"b":1}'
    assert call_tool(rpc, provider, "err_zero", {})["isError"] is False
    for name, status, message in [
        ("err_true", "0x8004", '{"content":[{"text":"bad","type":"text"}],"isError":true}'),
        ("err_two", "0x8004", '{"content":[{"text":"bad","type":"text"}],"isError":true}'),
        ("number", "0x8003", "MCP transport closed: local tool handler must return a str or a (str, bool) tuple"),
        ("triple", "0x8003", "MCP transport closed: local tool handler must return a str or a (str, bool) tuple"),
        ("raises", "0x8003", "MCP transport closed: local tool `raises`: handler raised: ValueError: nope"),
        ("cancels", "0x8003",
         "MCP transport closed: local tool `cancels`: handler raised: RuntimeError: async handler coroutine was cancelled"),
    ]:
        with pytest.raises(vyx.RpcServerError) as e:
            rpc.call(provider.node_id, name, b"{}")
        assert str(e.value) == f"vrpc:server_error: status={status} message={message}", name
    handle.stop()

    def not_async(name, args_json):
        return "sync"

    sync = provider.publish_tools([("s", None, "{}")], not_async, allow_any_caller=True)
    with pytest.raises(vyx.RpcServerError, match="local tool `s`: invoking the handler failed: "):
        rpc.call(provider.node_id, "s", b"{}")
    sync.stop()


def test_handlers_run_as_tasks_of_one_loop_and_the_call_texts_hold(nodes):
    provider, consumer, rpc = nodes
    seen = []

    async def tool(name, args_json):
        task = asyncio.current_task()
        seen.append((asyncio.get_running_loop(), task is not None))
        if name == "sleepy":
            await asyncio.sleep(0.01)
            async with asyncio.timeout(5):
                await asyncio.sleep(0)
        return name

    handle = provider.publish_tools([("quick", None, "{}"), ("sleepy", None, "{}")], tool, allow_any_caller=True)
    for name in ("quick", "sleepy", "quick", "sleepy"):
        assert call_tool(rpc, provider, name, {})["content"][0]["text"] == name
    assert len({id(loop) for loop, _ in seen}) == 1 and all(in_task for _, in_task in seen)
    handle.stop()

    async def two_args_only(a, b, c):
        return "never"

    wrong = provider.publish_tools([("w", None, "{}")], two_args_only, allow_any_caller=True)
    for _ in range(2):  # the first call may start the loop; the second is made on it
        with pytest.raises(vyx.RpcServerError, match="local tool `w`: invoking the handler failed: TypeError: "):
            rpc.call(provider.node_id, "w", b"{}")
    wrong.stop()


def test_the_loop_looks_for_the_next_call_only_for_a_moment_and_then_sleeps(nodes):
    """Between one caller's calls the loop keeps looking for the next one instead of sleeping;
    once the calls stop it sleeps, and what else it serves (a timer, a coroutine handler of
    AsyncMeshRpc) is not held up by the look."""
    provider, consumer, rpc = nodes

    async def tool(name, args_json):
        if name == "sleepy":
            await asyncio.sleep(0.02)
        return name

    async def plain(req):
        return req

    handle = provider.publish_tools([("quick", None, "{}"), ("sleepy", None, "{}")], tool, allow_any_caller=True)
    served = vyx.AsyncMeshRpc(provider)
    with served.serve("coro.echo", plain):
        for _ in range(200):
            assert call_tool(rpc, provider, "quick", {})["content"][0]["text"] == "quick"
        loop_thread = next(t for t in threading.enumerate() if t.name == "vyx-py-async-dispatcher")
        clock = time.pthread_getcpuclockid(loop_thread.ident)
        began = time.clock_gettime(clock)
        time.sleep(0.5)
        assert time.clock_gettime(clock) - began < 0.05
        for _ in range(20):
            assert call_tool(rpc, provider, "sleepy", {})["content"][0]["text"] == "sleepy"
            assert rpc.call(provider.node_id, "coro.echo", b"x") == b"x"
    handle.stop()


def test_each_call_is_one_task_in_a_context_of_its_own_from_its_first_step(nodes, caplog):
    """A handler's first step runs as soon as its call reaches the loop: still inside the task
    that runs the rest of it, in that task's own copy of the context, with timeouts and
    cancellation acting on that task."""
    provider, consumer, rpc = nodes
    request = contextvars.ContextVar("request", default=None)

    async def doubled(x):
        await asyncio.sleep(0)
        return 2 * x

    async def tool(name, args_json):
        leaked = request.get()
        request.set(name)
        task = asyncio.current_task()
        if name == "raises":
            raise ValueError("at once")
        if name == "sleeps_then_raises":
            await asyncio.sleep(0.005)
            raise KeyError("late")
        if name == "awaits_a_task":
            assert await asyncio.get_running_loop().create_task(doubled(21)) == 42
        if name == "times_out":
            try:
                async with asyncio.timeout(0.01):
                    await asyncio.sleep(5)
            except TimeoutError:
                pass
            assert task.cancelling() == 0
        if name == "cancels_itself":
            task.cancel()
            await asyncio.sleep(5)
        return f"{leaked} {request.get() == name} {asyncio.current_task() is task}"

    cases = [
        ("returns", "None True True"),
        ("awaits_a_task", "None True True"),
        ("times_out", "None True True"),
        ("raises", "handler raised: ValueError: at once"),
        ("sleeps_then_raises", "handler raised: KeyError: 'late'"),
        ("cancels_itself", "handler raised: RuntimeError: async handler coroutine was cancelled"),
    ]
    handle = provider.publish_tools([(name, None, "{}") for name, _ in cases], tool, allow_any_caller=True)
    for _ in range(2):  # the second round sees nothing the first one set
        for name, expected in cases:
            if expected.startswith("handler raised"):
                with pytest.raises(vyx.RpcServerError) as e:
                    rpc.call(provider.node_id, name, b"{}")
                assert str(e.value).endswith(f"local tool `{name}`: {expected}"), name
            else:
                assert call_tool(rpc, provider, name, {})["content"][0]["text"] == expected, name
    # A failure went to its caller: the task it ended is not reported again as never retrieved.
    call_tool(rpc, provider, "returns", {})
    gc.collect()
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    handle.stop()


def test_published_tools_are_listed_on_the_publisher_and_its_peers(nodes):
    provider, consumer, rpc = nodes

    async def ok(name, args_json):
        return "ok"

    handle = provider.publish_tools([("get_weather", "the weather", '{"type":"object"}'), ("Get Weather", None, "{}")],
                                    ok, "2.0")
    expected = [
        {"tool_id": "get_weather", "name": "get_weather", "version": "", "description": "the weather",
         "input_schema": None, "output_schema": None, "requires": [], "estimated_time_ms": 0, "stateless": False,
         "streaming": False, "tags": [], "node_count": 1},
        {"tool_id": "get_weather_13e290", "name": "get_weather_13e290", "version": "", "description": None,
         "input_schema": None, "output_schema": None, "requires": [], "estimated_time_ms": 0, "stateless": False,
         "streaming": False, "tags": [], "node_count": 1},
    ]
    assert json.loads(provider.list_tools()) == expected
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and json.loads(consumer.list_tools()) != expected:
        time.sleep(0.05)
    assert json.loads(consumer.list_tools()) == expected
    handle.withdraw()
    assert provider.list_tools() == "[]"


def test_admission_scope_and_the_handle(nodes):
    provider, consumer, rpc = nodes

    async def ok(name, args_json):
        return "ok"

    # Only the publishing node itself by default: its own call is served there, through the
    # same owner-scope check that refuses the other node. An owner origin that is neither
    # refuses both.
    own = vyx.MeshRpc(provider)
    for kwargs, itself_served in (({}, True), ({"owner_origin": 1}, False)):
        h = provider.publish_tools([("t", "d", "{}"), ("  ", None, "{}")], ok, "1.2.0", **kwargs)
        assert h.skipped_tools == ["  "]
        with pytest.raises(vyx.RpcServerError, match="status=0x8001 message=caller root identity does not match"):
            rpc.call(provider.node_id, "t", b"{}")
        if itself_served:
            assert call_tool(own, provider, "t", {})["content"][0]["text"] == "ok"
        else:
            with pytest.raises(vyx.RpcServerError, match="status=0x8001 "):
                own.call(provider.node_id, "t", b"{}")
        h.stop()
    h = provider.publish_tools([("t", "d", "{}"), ("Get Weather", None, "{}")], ok, owner_origin=1,
                               allow_any_caller=True)
    assert repr(h) == "LocalPublicationHandle(serving=true, tools=2)"
    assert h.tools == ["get_weather_13e290", "t"]
    assert call_tool(rpc, provider, "get_weather_13e290", {})["content"][0]["text"] == "ok"
    # A second publication on the same node shares the describe service and the announcement.
    second = provider.publish_tools([("other", None, "{}")], ok, allow_any_caller=True)
    listed = json.loads(rpc.call(provider.node_id, "mcp.bridge.describe", b""))
    assert [t["tool_id"] for t in listed["tools"]] == ["t", "get_weather_13e290", "other"]
    h.stop()
    assert repr(h) == "LocalPublicationHandle(serving=false, tools=0)"
    assert h.tools == [] and h.skipped_tools == []
    assert h.stop() is None and h.withdraw() is None
    second.withdraw()
    assert second.withdraw() is None

    with pytest.raises(ValueError, match=r"^tool `b`: input_schema is not valid JSON: "):
        provider.publish_tools([("a", None, "{}"), ("b", None, "{nope"), ("c", None, "{}")], ok)
    with pytest.raises(TypeError):
        provider.publish_tools("abc", ok)
    with pytest.raises(TypeError):
        provider.publish_tools([("a", None, "{}")], ok, allow_any_caller=1)


def test_a_member_named_twice_in_an_input_schema_keeps_its_last_value(nodes):
    provider, _, rpc = nodes

    async def ok(name, args_json):
        return "ok"

    twice = '{"type":"object","properties":{"x":{"type":"string"}},"properties":{"y":{"type":"number"}}}'
    once = '{"properties":{"y":{"type":"number"}},"type":"object"}'
    h = provider.publish_tools([("twice", None, twice), ("once", None, once)], ok, allow_any_caller=True)
    listed = {t["tool_id"]: t for t in json.loads(rpc.call(provider.node_id, "mcp.bridge.describe", b""))["tools"]}
    assert listed["twice"]["input_schema"] == {"type": "object", "properties": {"y": {"type": "number"}}}
    assert listed["twice"]["schema_hash"] == listed["once"]["schema_hash"]
    h.stop()


def test_lower_mcp_tool():
    out = vyx.lower_mcp_tool('{"name":"get_weather"}', "1.2.0", "none")
    parsed = json.loads(out)
    assert out == json.dumps(parsed, separators=(",", ":"), sort_keys=True)
    assert parsed["tool_id"] == parsed["mcp_name"] == "get_weather"
    d = parsed["descriptor"]
    assert (d["name"], d["version"], d["input_schema"], d["output_schema"]) == ("get_weather", "1.2.0", "{}", None)
    assert "pricing_terms" not in d
    assert list(parsed["bridge_metadata"]) == [f"tool::get_weather::{f}" for f in (
        "compat_tier", "credential_status", "invocation_scope", "substitutability", "visibility")]
    search = json.loads(vyx.lower_mcp_tool('{"name":"Search","inputSchema":null,"outputSchema":null}', "", "unknown",
                                           substitutability="provider_equivalent"))
    assert search["mcp_name"] == "Search" and search["tool_id"].startswith("search_")
    assert search["descriptor"]["input_schema"] == "null" and search["descriptor"]["version"] == "0"
    assert len(json.loads(vyx.lower_mcp_tool(json.dumps({"name": "a" * 250}), "", "none"))["tool_id"]) == 200
    for args, message in [
        (('{"title":"x"}', "", "none"), "mcp: invalid tools/list entry: missing field `name`"),
        (('{"name":"a","name":"b"}', "", "none"), "mcp: invalid tools/list entry: duplicate field `name`"),
        (('{"name":"a"}', "", "Credentialed"),
         'mcp: unknown credential_status "Credentialed" (expected credentialed | external_api | unknown | none)'),
        (('{"name":"a"}', "", "none", "local"),
         'mcp: unknown substitutability "local" (expected provider_local | provider_equivalent)'),
    ]:
        with pytest.raises(ValueError) as e:
            vyx.lower_mcp_tool(*args)
        assert str(e.value).startswith(message), str(e.value)


@pytest.mark.parametrize("program, args, envs, override, force, expected", [
    ("srv", [], [("github_token", "x")], None, False, "credentialed"),
    ("srv", [], [("MONKEY_MODE", "1")], None, False, "credentialed"),
    ("/opt/server-github", [], [], None, False, "external_api"),
    ("npx", ["-y", "@x/server-github"], [], "detect", False, "external_api"),
    ("npx", ["-y", "some-other-server"], [], None, False, "unknown"),
    ("npx", [], [("TOKEN", "x")], "no-credentials", True, "none"),
    ("npx", [], [], "credentialed", False, "credentialed"),
])
def test_classify_mcp_server(program, args, envs, override, force, expected):
    assert vyx.classify_mcp_server(program, args, envs, override, force) == expected


def test_classify_mcp_server_refusals():
    with pytest.raises(ValueError, match=r"^mcp: --no-credentials lowers the credential status; pass --force"):
        vyx.classify_mcp_server("npx", [], [], credential_override="no-credentials")
    with pytest.raises(ValueError, match=r'^mcp: unknown credential_override "x" \(expected detect'):
        vyx.classify_mcp_server("npx", [], [], "x")
    for bad in ({"args": "abc"}, {"envs": "abc"}, {"envs": [("a",)]}):
        kwargs = {"program": "p", "args": [], "envs": [], **bad}
        with pytest.raises(TypeError):
            vyx.classify_mcp_server(**kwargs)
