"""The real MCP "everything" server's tools, behind the real MCP client in a Node host, served on
one loopback node and invoked through another node's capability gateway: arguments and results
of real sizes, many calls at once, and the host killed in the middle of a long tools/call (the
invoke answers with the tool's failure at once, and a new host serves the next call)."""

import asyncio
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx

PSK = "ab" * 32
SUPPORT = pathlib.Path(__file__).resolve().parents[2] / "support"
sys.path.insert(0, str(SUPPORT.parent / "python" / "lossy"))
import lossy_lab  # noqa: E402


def connect(a, b, addr=None):
    """b dials a (at `addr`, its own address by default)."""
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(addr or a.local_addr, a.public_key, a.node_id)
    t.join(10)


class McpHost:
    """The Node host: the real MCP client against the real server over stdio. Calls overlap;
    each waits for the answer with its own id."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", str(SUPPORT / "mcp_host.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        first = json.loads(self.proc.stdout.readline())
        self.tools, self.server_pid = first["tools"], first["server_pid"]
        self.lock = threading.Lock()
        self.next_id = 0
        self.waiting = {}  # id -> [Event, answer]
        self.ended = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            answer = json.loads(line)
            with self.lock:
                slot = self.waiting.pop(answer["id"], None)
            if slot:
                slot[1] = answer
                slot[0].set()
        with self.lock:  # the host has exited: nothing more will come
            self.ended = True
            for slot in self.waiting.values():
                slot[0].set()
            self.waiting.clear()

    def request(self, **fields):
        slot = [threading.Event(), None]
        with self.lock:
            self.next_id += 1
            fields["id"] = self.next_id
            if self.ended:
                raise RuntimeError("the MCP host has exited")
            self.waiting[self.next_id] = slot
            try:
                self.proc.stdin.write(json.dumps(fields) + "\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                self.waiting.pop(self.next_id)
                raise RuntimeError("the MCP host has exited") from None
        slot[0].wait()
        if slot[1] is None:
            raise RuntimeError("the MCP host has exited")
        return slot[1]

    def call(self, name, arguments):
        return self.request(name=name, arguments=arguments)

    def current_server_pid(self):
        return self.request()["server_pid"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)


@pytest.fixture
def served(request, tmp_path):
    """The host's tools served on one node and found by the other's gateway; a test parametrised
    with `link` (a relay link of the lossy tier) has the consumer reach the provider through the
    impairing relay."""
    if not (SUPPORT / "node_modules" / "@modelcontextprotocol" / "server-everything").is_dir():
        pytest.skip("the MCP test peers are not installed (make deps runs npm ci in tests/support)")
    link = getattr(request.node, "callspec", None) and request.node.callspec.params.get("link")
    kw = {"path_mtu": lossy_lab.PATH_MTU[link]} if link in lossy_lab.PATH_MTU else {}
    provider, consumer = vyx.VyxMesh("127.0.0.1:0", PSK, **kw), vyx.VyxMesh("127.0.0.1:0", PSK, **kw)
    relay = lossy_lab.Relay(provider.local_addr, held=True, **lossy_lab.RELAY_LINKS[link]) if link else None
    request.addfinalizer(lambda: relay and relay.close())
    connect(provider, consumer, f"127.0.0.1:{relay.port}" if relay else None)
    provider.start()
    consumer.start()
    if relay:
        relay.impair()
    hosts = [McpHost()]

    async def forward(name, args_json):
        reply = await asyncio.get_running_loop().run_in_executor(None, hosts[-1].call, name, json.loads(args_json))
        if "error" in reply:
            return reply["error"], True
        result = reply["result"]
        text = "".join(item.get("text", "") for item in result["content"] if item.get("type") == "text")
        return text, bool(result.get("isError", False))

    entries = [(t["name"], t.get("description"), json.dumps(t["inputSchema"])) for t in hosts[0].tools]
    handle = provider.publish_tools(entries, forward, allow_any_caller=True)
    pins = str(tmp_path / "pins.json")
    for name in handle.tools:
        vyx.PinStore(pins).approve(f"{provider.node_id}/{name}")
    gateway = vyx.CapabilityGateway(consumer, pins)
    deadline = time.monotonic() + 30
    while len(json.loads(gateway.search(""))["capabilities"]) < len(handle.tools):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    yield provider, consumer, gateway, hosts, pins
    handle.stop()
    for h in hosts:
        h.close()
    consumer.shutdown()
    provider.shutdown()


def test_real_sizes_and_many_calls_through_the_real_client(served):
    provider, consumer, gateway, hosts, pins = served
    cap = f"{provider.node_id}/echo"
    # The result is "Echo: " and the message, in the result's JSON: 4 MiB less room for both.
    for size in (1 << 20, 4 * 1024 * 1024 - 200):
        answer = json.loads(gateway.invoke(cap, json.dumps({"message": "m" * size})))
        assert answer["status"] == "ok" and answer["text"] == "Echo: " + "m" * size, answer.get("error")
    answer = json.loads(gateway.invoke(cap, json.dumps({"message": "m" * (4 * 1024 * 1024)})))
    assert answer["status"] == "error" and "exceeds limit 4194304" in answer["error"], answer
    # A schema's refusal comes before the call.
    assert json.loads(gateway.invoke(cap, '{"message": 5}'))["status"] == "validation_error"

    async def many(n):
        g = vyx.AsyncCapabilityGateway(consumer, pins)
        return await asyncio.gather(*[g.invoke(f"{provider.node_id}/get-sum", json.dumps({"a": i, "b": 1}))
                                      for i in range(n)])

    answers = [json.loads(a) for a in asyncio.run(many(200))]
    assert [a["status"] for a in answers] == ["ok"] * 200
    assert all(a["text"].endswith(f" {i + 1}.") for i, a in enumerate(answers)), answers[:3]


def test_the_host_killed_mid_call_fails_that_call_and_a_new_host_serves(served):
    provider, consumer, gateway, hosts, pins = served
    cap = f"{provider.node_id}/trigger-long-running-operation"
    answer = []
    call = threading.Thread(target=lambda: answer.append(json.loads(
        gateway.invoke(cap, json.dumps({"duration": 30, "steps": 3})))))
    call.start()
    time.sleep(1)
    assert call.is_alive()
    hosts[0].proc.send_signal(signal.SIGKILL)
    hosts[0].proc.wait(10)
    killed = time.monotonic()
    call.join(10)
    assert time.monotonic() - killed < 5
    (failed,) = answer
    assert failed["status"] == "ok" and failed["is_error"] is True, failed
    assert "the MCP host has exited" in failed["text"], failed
    hosts.append(McpHost())
    served_again = json.loads(gateway.invoke(f"{provider.node_id}/echo", '{"message": "back"}'))
    assert served_again["status"] == "ok" and served_again["text"] == "Echo: back", served_again


def test_the_server_killed_mid_call_fails_the_calls_in_flight_and_the_host_starts_another(served):
    """The host's MCP server process (not the host) is killed while two long tools/calls run:
    both invokes answer at once with the client's own failure, and the next call is served by
    the server the host starts in its place."""
    provider, consumer, gateway, hosts, pins = served
    cap = f"{provider.node_id}/trigger-long-running-operation"
    answers = []
    calls = [threading.Thread(target=lambda: answers.append(json.loads(
        gateway.invoke(cap, json.dumps({"duration": 30, "steps": 3}))))) for _ in range(2)]
    for call in calls:
        call.start()
    time.sleep(1)
    assert all(call.is_alive() for call in calls)
    first_server = hosts[0].server_pid
    os.kill(first_server, signal.SIGKILL)
    killed = time.monotonic()
    for call in calls:
        call.join(10)
    assert time.monotonic() - killed < 5
    assert len(answers) == 2
    for failed in answers:
        assert failed["status"] == "ok" and failed["is_error"] is True, failed
        assert "Connection closed" in failed["text"], failed
    served_again = json.loads(gateway.invoke(f"{provider.node_id}/echo", '{"message": "back"}'))
    assert served_again["status"] == "ok" and served_again["text"] == "Echo: back", served_again
    assert hosts[0].current_server_pid() not in (None, first_server)


@pytest.mark.slow
@pytest.mark.parametrize("link", ["relay-3%", "fragdrop-1500-3%"])
def test_real_sizes_and_500_calls_through_an_impaired_path(served, link):
    """The echo of 64 KiB, 1 MiB and near the 4 MiB body both ways, and 500 calls at once,
    through the relay at 3 % loss, with and without fragments (the near-4 MiB echo never came
    through the fragment-dropping relay before)."""
    provider, consumer, gateway, hosts, pins = served
    for size in (64 * 1024, 1 << 20, 4 * 1024 * 1024 - 200):
        answer = json.loads(gateway.invoke(f"{provider.node_id}/echo", json.dumps({"message": "m" * size})))
        assert answer["status"] == "ok" and answer["text"] == "Echo: " + "m" * size, (size, answer.get("error"))

    async def many(n):
        g = vyx.AsyncCapabilityGateway(consumer, pins)
        return await asyncio.gather(*[g.invoke(f"{provider.node_id}/get-sum", json.dumps({"a": i, "b": 1}))
                                      for i in range(n)])

    answers = [json.loads(a) for a in asyncio.run(many(500))]
    assert [a["status"] for a in answers] == ["ok"] * 500
    assert all(a["text"].endswith(f" {i + 1}.") for i, a in enumerate(answers)), answers[:3]
