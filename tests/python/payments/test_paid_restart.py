"""Real processes going away around a payment settled on Base through the local facilitator.
A provider process killed with SIGKILL after serving a payment and started again on the same
port, identity, engine state and billing log: the payment presented again for its quote gets
the stored bill without a second settle, and presented for a fresh quote it is refused as
consumed. A facilitator process killed while it holds a settle: the payment waits, unknown,
until a facilitator answers again."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import vyx

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import hand_caller  # noqa: E402
from facilitator_process import facilitator_process  # noqa: E402
from test_payment_provider import BASE, PSK, Caller, announce, connect  # noqa: E402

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


def facilitator(port=0, **switches):
    """facilitator_server.py in a process of its own on `port`: (the process, its port)."""
    script = os.path.join(os.path.dirname(__file__), "..", "..", "support", "facilitator_server.py")
    proc = subprocess.Popen([sys.executable, script, str(port)], stdout=subprocess.PIPE, text=True)
    port = json.loads(proc.stdout.readline())["port"]
    if switches:
        request = urllib.request.Request(f"http://127.0.0.1:{port}/_control", data=json.dumps(switches).encode())
        urllib.request.urlopen(request, timeout=30).read()
    return proc, port


def requests_to(port):
    return json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/_requests", timeout=30).read())


def test_a_facilitator_killed_mid_settle_leaves_the_payment_to_be_settled_once_it_is_back(tmp_path):
    """Killed while it holds a settle it has not acted on: the payment stays with its outcome
    unknown (not given up) while no facilitator answers, and is settled and billed once by the
    facilitator started again on the same port."""
    fac, port = facilitator(settle="hang")
    provider_mesh, caller_mesh = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    connect(provider_mesh, caller_mesh)
    provider_mesh.start()
    caller_mesh.start()
    state, log = tmp_path / "state.json", tmp_path / "billing.jsonl"
    try:
        provider = vyx.PaymentProvider(provider_mesh, str(state), billing_log_path=str(log),
                                       facilitator_url=f"http://127.0.0.1:{port}/")
        caller = Caller(caller_mesh, provider_mesh, provider)
        (template,) = announce(provider, "weather", BASE)
        quote = caller.quote(template, tool="weather")
        payload = hand_caller.evm_payload(template, quote)
        answer = []
        paying = threading.Thread(target=lambda: answer.append(caller.pay(quote, payload)))
        paying.start()
        deadline = time.monotonic() + 30
        while not any(r["path"] == "/settle" for r in requests_to(port)):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        fac.send_signal(signal.SIGKILL)
        fac.wait(10)
        paying.join(60)
        assert answer[0]["status"] == "failure", answer

        def record():
            (r,) = json.loads(state.read_text())["quotes"].values()
            return r

        assert record()["frozen"].startswith("settlement outcome unknown: facilitator ")
        # Nobody listens: the payment is not given up, nor served.
        down = caller.pay(quote, payload)
        assert down["status"] == "failure" and down["message"].startswith("facilitator Unavailable"), down
        assert record()["frozen"].startswith("settlement outcome unknown: facilitator ") and not log.exists()

        fac.stdout.close()
        fac, _ = facilitator(port)
        served = caller.pay(quote, payload)
        assert served["status"] == "served", served
        assert [r["path"] for r in requests_to(port)] == ["/verify", "/settle"]
        (bill,) = log.read_text().splitlines()
        assert json.loads(bill)["quote_id"] == json.loads(quote)["quote_id"]
        assert caller.pay(quote, payload) == served
        assert len(log.read_text().splitlines()) == 1
    finally:
        fac.kill()
        fac.wait()
        fac.stdout.close()
        caller_mesh.shutdown()
        provider_mesh.shutdown()
