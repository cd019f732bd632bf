"""A provider process settling on Base through the local facilitator (a process of its own),
killed with SIGKILL after serving a payment and started again on the same port, identity, engine
state and billing log: the payment presented again for its quote gets the stored bill without a
second settle, and presented for a fresh quote it is refused as consumed, settled by nobody."""

import json
import os
import signal
import subprocess
import sys
import time

import vyx

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import hand_caller  # noqa: E402
from facilitator_process import facilitator_process  # noqa: E402
from test_payment_provider import BASE, PSK  # noqa: E402

NODE = os.path.join(os.path.dirname(__file__), "..", "gateway", "paid_provider_node.py")
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


class Provider:
    """paid_provider_node.py selling "quick" on Base through `url`, connected to `consumer`."""

    def __init__(self, consumer, directory, url, port=0):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        argv = [str(port), directory, str(consumer.node_id), json.dumps(FAST), url]
        self.proc = subprocess.Popen([sys.executable, NODE, *argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        info = json.loads(self.proc.stdout.readline())
        self.addr, self.id, self.entity = info["addr"], info["id"], bytes.fromhex(info["entity"])
        consumer.connect(info["addr"], info["key"], info["id"])

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
        self.proc.stdout.close()


# The entry as the provider process prices it: the entry's compact JSON.
TEMPLATE = json.dumps(BASE, separators=(",", ":")).encode()


def test_a_payment_replayed_to_a_provider_killed_and_restarted_is_billed_once(tmp_path):
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    procs = []
    with facilitator_process(supported=[["exact", BASE["network"], 2]]) as (url, _, served):
        try:
            state = tmp_path / "provider"
            state.mkdir()
            provider = Provider(consumer, str(state), url)
            procs.append(provider)
            consumer.start()
            assert provider.proc.stdout.readline().strip() == "ready"
            caller = hand_caller.Caller(consumer, provider.id, provider.entity)
            quote = caller.quote(TEMPLATE, tool="quick")
            payload = hand_caller.evm_payload(TEMPLATE, quote)
            first = caller.pay(quote, payload)
            assert first["status"] == "served", first

            provider.kill()
            port = int(provider.addr.rsplit(":", 1)[1])
            provider = Provider(consumer, str(state), url, port)
            procs.append(provider)
            assert provider.proc.stdout.readline().strip() == "ready"

            deadline = time.monotonic() + 30
            while True:
                try:
                    again = caller.pay(quote, payload)
                    break
                except vyx.RpcError:
                    assert time.monotonic() < deadline
                    time.sleep(0.1)
            assert again == first
            fresh = caller.quote(TEMPLATE, tool="quick")
            assert caller.pay(fresh, payload) == {"status": "rejected",
                                                  "reason": "payload already consumed by another quote"}
            settles = [r for r in served() if r["path"].endswith("/settle")]
            assert len(settles) == 1
            bills = [json.loads(line) for line in (state / "billing.jsonl").read_text().splitlines()]
            assert [b["quote_id"] for b in bills] == [json.loads(quote)["quote_id"]]
            assert json.loads(fresh)["quote_id"] not in json.loads((state / "engine.json").read_text())["quotes"]
        finally:
            for p in procs:
                p.close()
            consumer.shutdown()
