"""The capability gateway from Python beside the raw calls it is made of, in one process over
loopback.

1. Invoke: CapabilityGateway.invoke of an echo tool approved in a pin file (describe over the
   mesh, the argument check, a fresh read of the pin file, the call) beside MeshRpc.call of the
   same body to the same tool service on the same node. Median and p99 of one caller calling in
   a loop for CASE_SECONDS; the figure is the ratio of the medians (goal at most 2x).
   Beside it, the same echo as a tool of an `async def` handler (MeshRpc.call of the published
   tool) over a synchronous MeshRpc echo service on the same node (goal at most 2x), and the
   invoke over the MCP SDK's own client and server over stdio (bench/mcp_sdk_echo.mjs, a
   tools/call of an echo tool; goal at most 1.5x), timed in the same run.
2. Search: CapabilityGateway.search("") over 8 provider nodes publishing 50 tools each (the
   gateway asks their catalogs concurrently) beside 8 sequential MeshRpc.call fetches of the
   same catalogs ("mcp.bridge.describe"). Medians; the figure is the ratio (goal at most 0.35x).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import vyx

PSK = "6b" * 32
PROVIDERS = 8
# Tools per provider (an announcement past one packet travels in pieces). The search is also
# worth timing on two processors (`taskset -c 0,1`), where its fetches cannot overlap their work.
TOOLS = int(os.environ.get("VYX_BENCH_TOOLS", "50"))
BODY = '{"n":1}'
CASE_SECONDS = 1.5
WARMUP_SECONDS = 0.2


def percentile(sorted_values, q):
    return sorted_values[int(q * (len(sorted_values) - 1))]


def timed(call):
    """(median s, p99 s, count, processor time s of the whole process per call) of `call()` in a
    loop for CASE_SECONDS after a warm-up; the warm-up's processor time is not counted."""
    until = time.perf_counter() + WARMUP_SECONDS
    while time.perf_counter() < until:
        call()
    samples = []
    clock = time.perf_counter
    cpu = time.process_time()
    end = clock() + CASE_SECONDS
    t = clock()
    while t < end:
        call()
        now = clock()
        samples.append(now - t)
        t = now
    cpu = (time.process_time() - cpu) / len(samples)
    samples.sort()
    return percentile(samples, 0.5), percentile(samples, 0.99), len(samples), cpu


def connect(a, b):
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


async def echo(name, args_json):
    return args_json


def sdk_echo():
    """(median s, p99 s, count) of the MCP SDK pair, or None without node and the packages."""
    here = os.path.dirname(os.path.abspath(__file__))
    node = shutil.which("node")
    modules = os.path.join(here, "..", "tests", "support", "node_modules", "@modelcontextprotocol", "sdk")
    if node is None or not os.path.isdir(modules):
        return None
    out = subprocess.run([node, os.path.join(here, "mcp_sdk_echo.mjs"), str(CASE_SECONDS)], capture_output=True,
                         text=True, timeout=120, check=True)
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    return figures["median_us"] * 1e-6, figures["p99_us"] * 1e-6, figures["calls"]


def main():
    print(f"python {sys.version.split()[0]}, {CASE_SECONDS} s per case, one process over loopback")
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    providers = [vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True) for _ in range(PROVIDERS)]
    publications = []
    try:
        for p in providers:
            connect(p, consumer)
            p.start()
        consumer.start()
        for i, p in enumerate(providers):
            tools = [(f"t{k}", None, "{}") for k in range(TOOLS)]
            if i == 0:
                tools[0] = ("echo", "echoes its arguments", '{"type":"object","properties":{"n":{"type":"integer"}}}')
            publications.append(p.publish_tools(tools, echo, allow_any_caller=True))
        with tempfile.TemporaryDirectory() as tmp:
            pins = os.path.join(tmp, "mcp-pins.json")
            cap = f"{providers[0].node_id}/echo"
            vyx.PinStore(pins).approve(cap)
            gateway = vyx.CapabilityGateway(consumer, pins)
            deadline = time.monotonic() + 30
            while len(json.loads(gateway.search(""))["capabilities"]) < PROVIDERS * TOOLS:
                if time.monotonic() > deadline:
                    raise RuntimeError("the providers' tools were not announced in time")
                time.sleep(0.05)
            # A running gateway's pin file has mostly not changed for a while: once it has settled
            # (2 s unchanged) the gateway takes the store it last read again after one status read.
            time.sleep(max(0.0, os.stat(pins).st_ctime + 2.1 - time.time()))
            rpc = vyx.MeshRpc(consumer)
            target = providers[0].node_id
            sync_service = vyx.MeshRpc(providers[0]).serve("bench.echo", lambda req: req)
            answer = json.loads(gateway.invoke(cap, BODY))
            assert answer["status"] == "ok" and answer["text"] == BODY, answer
            assert json.loads(rpc.call(target, "echo", BODY.encode()))["content"][0]["text"] == BODY

            invoke = timed(lambda: gateway.invoke(cap, BODY))
            raw = timed(lambda: rpc.call(target, "echo", BODY.encode()))
            print(f"  CapabilityGateway.invoke       median {invoke[0] * 1e6:8.1f} us   p99 {invoke[1] * 1e6:8.1f} us"
                  f"   ({invoke[2]} calls)")
            print(f"  MeshRpc.call, same tool        median {raw[0] * 1e6:8.1f} us   p99 {raw[1] * 1e6:8.1f} us"
                  f"   ({raw[2]} calls)")
            print(f"ratio invoke / MeshRpc.call median latency: {invoke[0] / raw[0]:.2f} (goal <= 2.00)")
            plain = timed(lambda: rpc.call(target, "bench.echo", BODY.encode()))
            sync_service.close()
            print(f"  MeshRpc.call, sync echo service median {plain[0] * 1e6:8.1f} us   p99 {plain[1] * 1e6:8.1f} us"
                  f"   ({plain[2]} calls)")
            print(f"ratio async def tool / sync echo service median latency: {raw[0] / plain[0]:.2f} (goal <= 2.00)")
            sdk = sdk_echo()
            if sdk is None:
                print("  MCP SDK pair: skipped (node or tests/support/node_modules missing: make deps)")
            else:
                print(f"  MCP SDK client+server, stdio  median {sdk[0] * 1e6:8.1f} us   p99 {sdk[1] * 1e6:8.1f} us"
                      f"   ({sdk[2]} calls)")
                print(f"ratio invoke / MCP SDK tools/call median latency: {invoke[0] / sdk[0]:.2f} (goal <= 1.50)")

            nodes = [p.node_id for p in providers]

            def fetch_all():
                for n in nodes:
                    rpc.call(n, "mcp.bridge.describe", b"{}")

            search = timed(lambda: gateway.search(""))
            search_cpu = search[3]
            sequential = timed(fetch_all)
            sequential_cpu = sequential[3]
            print(f"  CapabilityGateway.search ({PROVIDERS} x {TOOLS} tools)   median {search[0] * 1e3:8.2f} ms"
                  f"   p99 {search[1] * 1e3:8.2f} ms   processor time {search_cpu * 1e3:6.2f} ms a search")
            print(f"  {PROVIDERS} sequential catalog fetches   median {sequential[0] * 1e3:8.2f} ms"
                  f"   p99 {sequential[1] * 1e3:8.2f} ms   processor time {sequential_cpu * 1e3:6.2f} ms a round")
            print(f"ratio search / sequential fetches median: {search[0] / sequential[0]:.2f} (goal <= 0.35)")
            del gateway
    finally:
        for h in publications:
            h.stop()
        consumer.shutdown()
        for p in providers:
            p.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
