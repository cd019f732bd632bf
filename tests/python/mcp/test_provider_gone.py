"""A free tool's provider, a node process of its own, stopped (SIGSTOP) or killed (SIGKILL)
while 50 calls of one caller run its tool: every invoke ends with a transport error within the
failure detector's bound (the retries of the failed node end at once), and the provider,
continued or restarted on the same identity and port, serves the next call. A caller killed
mid-call leaves the provider serving the others. A search while a provider is stopped lists the
others within the detector's bound, and a provider restarted with other tools is searched with
its new tools alone."""

import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx

PSK = "ab" * 32
HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from process_stop import stop  # noqa: E402
# A silent peer is declared failed after three session time-outs, looked at every heartbeat.
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
DETECTOR_BOUND = 3 * 1.0 + 0.1


class Provider:
    def __init__(self, consumer, port=0, tools=("echo", "sized", "slow")):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "tool_provider_node.py"), str(port),
                                      str(consumer.node_id), json.dumps(FAST), json.dumps(list(tools))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        info = json.loads(self.proc.stdout.readline())
        self.addr, self.id = info["addr"], info["id"]
        consumer.connect(info["addr"], info["key"], info["id"])

    def line(self):
        return self.proc.stdout.readline().strip()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.send("stop")
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def invoke_until_ok(gateway, cap, arguments, bound):
    deadline = time.monotonic() + bound
    while True:
        answer = json.loads(gateway.invoke(cap, arguments))
        if answer["status"] == "ok" or time.monotonic() > deadline:
            return answer
        time.sleep(0.1)


@pytest.mark.slow
@pytest.mark.parametrize("how", ["sigstop", "sigkill"])
def test_a_provider_gone_mid_call_ends_the_invoke_at_the_detector_and_serves_again(tmp_path, how):
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    provider = Provider(consumer)
    procs = [provider]
    try:
        consumer.start()
        assert provider.line() == "ready"
        pins = str(tmp_path / "pins.json")
        for tool in ("echo", "slow"):
            vyx.PinStore(pins).approve(f"{provider.id}/{tool}")
        gateway = vyx.CapabilityGateway(consumer, pins)
        assert invoke_until_ok(gateway, f"{provider.id}/echo", '{"a":1}', 20)["text"] == '{"a":1}'

        threads_before = len(os.listdir("/proc/self/task"))
        # 50 calls at once, every one of them running when the provider goes.
        calls = vyx.AsyncCapabilityGateway(consumer, pins)

        async def fifty():
            return await asyncio.gather(*[calls.invoke(f"{provider.id}/slow", json.dumps({"i": i})) for i in range(50)])

        answer = []
        call = threading.Thread(target=lambda: answer.extend(json.loads(a) for a in asyncio.run(fifty())))
        call.start()
        assert sorted(provider.line() for _ in range(50)) == sorted(f'called slow {{"i":{i}}}' for i in range(50))
        if how == "sigstop":
            provider.proc.send_signal(signal.SIGSTOP)
        else:
            provider.proc.kill()
            provider.proc.wait(10)
        gone = time.monotonic()
        call.join(DETECTOR_BOUND + 15)
        took = time.monotonic() - gone
        assert len(answer) == 50
        for failed in answer:
            assert failed["status"] == "transport_error", failed
            assert "was declared failed" in failed["error"], failed
        # Before, each retry of the failed node waited out a 5 s subscribe acknowledgement.
        assert took < DETECTOR_BOUND + 1.5, took
        # A new invoke's describe names the failure as well: before, "node N does not serve the
        # describe service (not a bridge provider, or withdrawn)".
        began = time.monotonic()
        after = json.loads(gateway.invoke(f"{provider.id}/echo", "{}"))
        assert after["status"] == "transport_error", after
        named = (r"node \d+ does not serve the describe service \(not a bridge provider, or withdrawn\) or "
                 r"cannot be reached: node 0x[0-9a-f]+ was declared failed \(no heartbeat")
        assert re.search(named, after["error"]), after
        assert time.monotonic() - began < 1.0

        if how == "sigstop":
            provider.proc.send_signal(signal.SIGCONT)
        else:
            provider = Provider(consumer, int(provider.addr.rsplit(":", 1)[1]))
            procs.append(provider)
            assert provider.line() == "ready"
        served = invoke_until_ok(gateway, f"{provider.id}/echo", '{"b":2}', 15)
        assert served["status"] == "ok" and served["text"] == '{"b":2}', served
        # Nothing of the 50 stays behind: the threads that handed their answers to Python end
        # after the blocking pool's 10 s without work.
        deadline = time.monotonic() + 25
        while len(os.listdir("/proc/self/task")) > threads_before:
            assert time.monotonic() < deadline, f"{len(os.listdir('/proc/self/task'))} threads, {threads_before} before"
            time.sleep(0.5)
    finally:
        for p in procs:
            p.close()
        consumer.shutdown()


@pytest.mark.slow
def test_a_search_leaves_a_stopped_provider_out_and_shows_a_restarted_one_with_its_new_tools(tmp_path):
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    local = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    provider = Provider(consumer, tools=("echo", "old_tool"))
    procs = [provider]

    async def answer(name, args_json):
        return name

    try:
        t = threading.Thread(target=lambda: local.accept(consumer.node_id))
        t.start()
        consumer.connect(local.local_addr, local.public_key, local.node_id)
        t.join(10)
        consumer.start()
        local.start()
        assert provider.line() == "ready"
        kept = local.publish_tools([("kept_tool", None, "{}")], answer, allow_any_caller=True)
        gateway = vyx.CapabilityGateway(consumer)

        def listed():
            return sorted(r["cap_id"] for r in json.loads(gateway.search(""))["capabilities"])

        def of(node, *tools):
            return sorted(f"{node}/{t}" for t in tools)

        deadline = time.monotonic() + 20
        while listed() != sorted(of(provider.id, "echo", "old_tool") + of(local.node_id, "kept_tool")):
            assert time.monotonic() < deadline, listed()
            time.sleep(0.05)

        # Silent mid-search: its fetch ends when the detector declares it failed, not after the
        # four 5 s attempts, and the search lists the rest. Waited for: on a loaded machine the
        # provider can still answer for a moment after kill() returns.
        stop(provider.proc.pid)
        began = time.monotonic()
        assert listed() == of(local.node_id, "kept_tool")
        assert time.monotonic() - began < DETECTOR_BOUND + 1.5

        provider.proc.kill()
        provider.proc.wait(10)
        provider = Provider(consumer, int(provider.addr.rsplit(":", 1)[1]), tools=("echo", "new_tool"))
        procs.append(provider)
        assert provider.line() == "ready"
        # Every search from here on shows the old set or the new one (or none while the node
        # is still held failed), never a mix of the two; the new set comes in a bound.
        old, new = of(provider.id, "echo", "old_tool"), of(provider.id, "echo", "new_tool")
        deadline = time.monotonic() + 15
        while True:
            rows = listed()
            mine = [r for r in rows if r.startswith(f"{provider.id}/")]
            assert mine in ([], old, new), rows
            if mine == new:
                break
            assert time.monotonic() < deadline, rows
            time.sleep(0.05)
        assert sorted(t["tool_id"] for t in json.loads(consumer.list_tools())) == ["echo", "kept_tool", "new_tool"]
        gone = json.loads(gateway.describe(f"{provider.id}/old_tool"))
        assert gone["status"] == "not_found", gone
        pins = str(tmp_path / "pins.json")
        vyx.PinStore(pins).approve(f"{provider.id}/new_tool")
        served = invoke_until_ok(vyx.CapabilityGateway(consumer, pins), f"{provider.id}/new_tool", '{"c":3}', 15)
        assert served["status"] == "ok" and served["text"] == '{"c":3}', served
        kept.withdraw()
    finally:
        for p in procs:
            p.close()
        local.shutdown()
        consumer.shutdown()


@pytest.mark.slow
def test_a_consumer_killed_mid_call_leaves_the_provider_serving(tmp_path):
    """The caller's process is killed while the tool runs: the tool finishes, its 1 MiB result
    goes nowhere, and the provider answers its other callers at once, before and after the
    detector forgets the dead one."""
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    other = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    provider.start()
    started, release = threading.Event(), threading.Event()
    ran = []

    async def tool(name, args_json):
        if name == "slow":
            started.set()
            await asyncio.get_running_loop().run_in_executor(None, release.wait, 30)
            ran.append(name)
            return "r" * (1 << 20)
        return args_json

    handle = provider.publish_tools([("slow", None, "{}"), ("echo", None, "{}")], tool, allow_any_caller=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    consumer = subprocess.Popen([sys.executable, os.path.join(HERE, "consumer_node.py"), str(provider.node_id),
                                 str(tmp_path / "dead-pins.json")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        info = json.loads(consumer.stdout.readline())
        provider.connect(info["addr"], info["key"], info["id"])
        accepting = threading.Thread(target=lambda: other.accept(provider.node_id))
        accepting.start()
        provider.connect(other.local_addr, other.public_key, other.node_id)
        accepting.join(10)
        other.start()
        consumer.stdin.write("\n")
        consumer.stdin.flush()
        assert consumer.stdout.readline().strip() == "invoking"
        assert started.wait(20)
        consumer.kill()
        consumer.wait(10)
        release.set()
        pins = str(tmp_path / "pins.json")
        vyx.PinStore(pins).approve(f"{provider.node_id}/echo")
        gateway = vyx.CapabilityGateway(other, pins)
        for pause in (0, DETECTOR_BOUND + 0.5):
            time.sleep(pause)
            began = time.monotonic()
            answer = invoke_until_ok(gateway, f"{provider.node_id}/echo", '{"k":1}', 20)
            assert answer["status"] == "ok" and answer["text"] == '{"k":1}', answer
            assert time.monotonic() - began < 5
        assert ran == ["slow"]
    finally:
        release.set()
        if consumer.poll() is None:
            consumer.kill()
            consumer.wait(10)
        consumer.stdin.close()
        consumer.stdout.close()
        handle.stop()
        other.shutdown()
        provider.shutdown()
