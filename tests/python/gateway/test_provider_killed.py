"""A paid tool's provider killed with SIGKILL while the tool runs and restarted on the same
identity, port, engine state and billing log, either once the failure detector has declared it
failed or at once, before the detector notices: the gateway's invoke ends with a transport
error (at the detector, or when the caller connects to the new incarnation), the caller paid
once, the call never answered stays redeemed (it is not served again), and the restarted
provider serves the next paid call."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx
from conftest import PSK

HERE = os.path.dirname(__file__)
# A silent peer is declared failed after three session time-outs, looked at every heartbeat; a
# killed one, whose port refuses what the consumer sends, within some 0.3 s.
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
DETECTOR_BOUND = 3 * 1.0 + 0.1


class Provider:
    def __init__(self, consumer, directory, port=0, dial=None, mesh_kw=FAST, facilitator_url=None, held=False):
        """`dial(addr, key, node_id)` connects the consumer (its own connect by default); with
        `facilitator_url` the tools are priced on Base and settled there. With `held` the process
        is left loaded, its port not yet bound, until start()."""
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        if held:
            env["PAID_PROVIDER_HELD"] = "1"
        argv = [str(port), directory, str(consumer.node_id), json.dumps(mesh_kw)]
        argv += [facilitator_url] if facilitator_url else []
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "paid_provider_node.py"), *argv],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.dial, self.held = dial or consumer.connect, held
        if held:
            assert self.line() == "loaded"
        else:
            self.start()

    def start(self):
        """Has the process bind its port (a held one), then connects the consumer to it."""
        if self.held:
            self.proc.stdin.write("start\n")
            self.proc.stdin.flush()
        info = json.loads(self.proc.stdout.readline())
        self.addr, self.id, self.entity = info["addr"], info["id"], bytes.fromhex(info["entity"])
        self.dial(info["addr"], info["key"], info["id"])

    def line(self):
        return self.proc.stdout.readline().strip()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
        self.proc.stdout.close()


def selling(consumer, tmp_path, procs, dial=None, mesh_kw=FAST):
    """A provider process of both paid tools for `consumer` (added to `procs`; `dial` and
    `mesh_kw` as Provider takes them), and the consumer's paying gateway once it has found them:
    (state directory, provider, gateway)."""
    state = tmp_path / "provider"
    state.mkdir()
    pins, policy = str(tmp_path / "pins.json"), str(tmp_path / "policy.json")
    provider = Provider(consumer, str(state), dial=dial, mesh_kw=mesh_kw)
    procs.append(provider)
    consumer.start()
    assert provider.line() == "ready"
    for tool in ("slow", "quick"):
        vyx.PinStore(pins).approve(f"{provider.id}/{tool}")
    gateway = vyx.CapabilityGateway(consumer, pins, payment_policy_path=policy, payment_profile="dev_test")
    probe = vyx.CapabilityGateway(consumer)
    deadline = time.monotonic() + 20
    while len(json.loads(probe.search(""))["capabilities"]) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    return state, provider, gateway


@pytest.mark.slow
@pytest.mark.parametrize("restart", ["after_the_detector", "before_the_detector"])
def test_a_provider_killed_mid_tool_call_is_paid_once_and_serves_again_after_its_restart(tmp_path, restart):
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    procs = []
    try:
        state, provider, gateway = selling(consumer, tmp_path, procs)
        cap = lambda tool: f"{provider.id}/{tool}"  # noqa: E731
        answer = []
        call = threading.Thread(target=lambda: answer.append(json.loads(gateway.invoke(cap("slow")))))
        call.start()
        assert provider.line() == "called slow"
        port = int(provider.addr.rsplit(":", 1)[1])
        restarted = None
        if restart == "before_the_detector":
            # The new incarnation's process loaded before the kill: once the killed one's port
            # refuses, only binding it again is quicker than the detector, not an interpreter's start.
            restarted = Provider(consumer, str(state), port, held=True)
            procs.append(restarted)
        provider.kill()
        killed = time.monotonic()
        if restart == "after_the_detector":
            call.join(DETECTOR_BOUND + 10)
            assert time.monotonic() - killed < DETECTOR_BOUND + 1.5
        # The engine state reopens; the unanswered call's quote is paid and redeemed.
        engine = json.loads((state / "engine.json").read_text())
        (record,) = engine["quotes"].values()
        assert record["served"] and record["redeemed"] and not record["in_flight"]

        if restarted:
            provider = restarted
            provider.start()
        else:
            provider = Provider(consumer, str(state), port)
            procs.append(provider)
        assert provider.line() == "ready"
        # Connected to the new incarnation, the caller gives up what it waited for from the old.
        call.join(DETECTOR_BOUND + 10)
        assert time.monotonic() - killed < DETECTOR_BOUND + 1.5
        (failed,) = answer
        assert failed["status"] == "transport_error" and "unreachable" in failed["error"], failed
        # Before, a call given up for the new incarnation said only "rpc client pending sender dropped".
        why = "was declared failed" if restart == "after_the_detector" else "the server's node started again"
        assert why in failed["error"], failed
        assert json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"] == "5"

        served = json.loads(gateway.invoke(cap("quick")))
        assert served["status"] == "ok" and served["text"] == "ran quick", served
        assert json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"] == "10"
        billed = [json.loads(line) for line in (state / "billing.jsonl").read_text().splitlines()]
        assert sorted(e["capability"].split("/")[1] for e in billed) == ["quick", "slow"]
        assert len({e["quote_id"] for e in billed}) == 2
    finally:
        for p in procs:
            p.close()
        consumer.shutdown()


def test_a_provider_shut_down_mid_tool_call_serves_the_paid_quote_to_the_next_call(tmp_path):
    """The provider's node shuts down while the paid tool runs: the invoke fails at once with the
    server's word that it shut down in the handler, and nothing of the call reached the caller.
    The provider gives the quote back and the caller keeps its proof, so the restarted provider
    serves the next call of that tool on the same payment: one payment, one billing event."""
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    procs = []
    try:
        state, provider, gateway = selling(consumer, tmp_path, procs)
        cap = f"{provider.id}/slow"
        answer = []
        call = threading.Thread(target=lambda: answer.append(json.loads(gateway.invoke(cap))))
        call.start()
        assert provider.line() == "called slow"
        provider.proc.stdin.write("shutdown\n")
        provider.proc.stdin.flush()
        assert provider.line() == "shut down"
        call.join(5)
        (failed,) = answer
        assert failed["status"] == "error" and "server shut down during handler execution" in failed["error"], failed
        assert json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"] == "5"
        engine = json.loads((state / "engine.json").read_text())
        ((quote_id, record),) = engine["quotes"].items()
        assert record["served"] and not record["redeemed"], record

        provider.close()
        port = int(provider.addr.rsplit(":", 1)[1])
        provider = Provider(consumer, str(state), port)
        procs.append(provider)
        assert provider.line() == "ready"
        again = []
        call = threading.Thread(target=lambda: again.append(json.loads(gateway.invoke(cap))))
        call.start()
        assert provider.line() == "called slow"
        (state / "release").touch()
        call.join(10)
        (served,) = again
        assert served["status"] == "ok" and served["text"] == "ran slow", served
        assert json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"] == "5", "the next call paid afresh"
        billed = [json.loads(line) for line in (state / "billing.jsonl").read_text().splitlines()]
        assert len(billed) == 1 and billed[0]["quote_id"] == quote_id, billed
    finally:
        for p in procs:
            p.close()
        consumer.shutdown()
