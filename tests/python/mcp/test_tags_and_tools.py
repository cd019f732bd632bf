"""A node that announces tags of its own and also publishes tools: each announcement replaced the
node's whole set, so announcing tags hid the published tools (and publishing hid the tags). The
node now keeps the host's part and the publisher's part and announces their union; a node two
hops away sees both, after either is changed or withdrawn, whichever front end announced."""

import asyncio
import json
import threading
import time

import pytest

import vyx

PSK = "ab" * 32


def connect(a, b):
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)

TIMEOUT_S = 20


async def answer(name, args_json):
    return name


@pytest.fixture
def line():
    """(provider, far): provider - relay - far, all started."""
    provider, relay, far = (vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True) for _ in range(3))
    connect(relay, far)
    connect(provider, relay)
    for n in (provider, relay, far):
        n.start()
    yield provider, far
    for n in (far, relay, provider):
        n.shutdown()


def blocking(provider, tags):
    provider.announce_capabilities({"tags": tags})


def from_asyncio(provider, tags):
    async def announce():
        await vyx.AsyncVyxMesh(provider).announce_capabilities({"tags": tags})
    asyncio.run(announce())


def seen(far, provider, tags):
    """Which of `tags` the far node finds the provider announcing."""
    return {t for t in tags if provider.node_id in far.find_nodes({"require_tags": [t]})}


def settles(far, provider, expected, every):
    deadline = time.monotonic() + TIMEOUT_S
    while (got := seen(far, provider, every)) != expected:
        assert time.monotonic() < deadline, (sorted(got), sorted(expected))
        time.sleep(0.05)


def test_tags_and_tools_of_one_node_are_announced_together(line):
    provider, far = line
    every = {"site-a", "site-b", "mcp-bridge", "first", "second"}
    handles = {}

    def publish(name):
        handles[name] = provider.publish_tools([(name, f"the {name} tool", "{}")], answer, allow_any_caller=True)

    # (step, what the far node sees after it): each step changes one owner's part, the host's
    # through the blocking or the asyncio handle in turn.
    steps = [
        (lambda: publish("first"), {"mcp-bridge", "first"}),
        (lambda: blocking(provider, ["site-a"]), {"site-a", "mcp-bridge", "first"}),
        (lambda: publish("second"), {"site-a", "mcp-bridge", "first", "second"}),
        (lambda: handles.pop("first").withdraw(), {"site-a", "mcp-bridge", "second"}),
        (lambda: from_asyncio(provider, ["site-b"]), {"site-b", "mcp-bridge", "second"}),
        (lambda: handles.pop("second").withdraw(), {"site-b"}),
        (lambda: publish("first"), {"site-b", "mcp-bridge", "first"}),
        (lambda: from_asyncio(provider, []), {"mcp-bridge", "first"}),
        # Stopped without a withdrawal: the host's next announcement no longer lists the tool.
        (lambda: handles.pop("first").stop(), {"mcp-bridge", "first"}),
        (lambda: blocking(provider, ["site-a"]), {"site-a"}),
    ]
    for i, (step, expected) in enumerate(steps):
        step()
        settles(far, provider, expected, every)
        # The tools listed are those published now, with their descriptions.
        listed = {t["tool_id"]: t.get("description") for t in json.loads(far.list_tools())}
        assert listed == {t: f"the {t} tool" for t in expected & {"first", "second"}}, i
