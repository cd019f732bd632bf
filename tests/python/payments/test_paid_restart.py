"""Real processes going away around a payment settled on Base through the local facilitator.
A provider process killed with SIGKILL after serving a payment and started again on the same
port, identity, engine state and billing log: the payment presented again for its quote gets
the stored bill without a second settle, and presented for a fresh quote it is refused as
consumed. A facilitator process killed while it holds a settle: the payment waits, unknown,
until a facilitator answers again. A paying process killed while its payment settles: started
again, it is served on that payment, paid once."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

import vyx

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import hand_caller  # noqa: E402
from facilitator_process import facilitator_process  # noqa: E402
from test_payment_provider import BASE, PSK, Caller, announce, connect  # noqa: E402

PAYING_NODE = os.path.join(os.path.dirname(__file__), "paying_node.py")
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


class Payer:
    """paying_node.py for `cap` of `provider_mesh`, its files in `directory`, connected to."""

    def __init__(self, provider_mesh, cap, directory):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        argv = [str(provider_mesh.node_id), cap, str(directory)]
        self.proc = subprocess.Popen([sys.executable, PAYING_NODE, *argv], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        info = json.loads(self.proc.stdout.readline())
        provider_mesh.connect(info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline().strip() == "ready"

    def invoke(self):
        self.proc.stdin.write("invoke\n")
        self.proc.stdin.flush()

    def answer(self):
        return json.loads(self.proc.stdout.readline())

    def close(self, kill=False):
        if kill:
            self.proc.send_signal(signal.SIGKILL)
        else:
            self.proc.stdin.close()
        self.proc.wait(30)
        self.proc.stdout.close()


@pytest.mark.parametrize("held", ["hang", "settled_hang"])
def test_a_payer_killed_mid_payment_is_served_on_it_when_started_again(tmp_path, held):
    """The payer's process is killed while the provider's settle is held, before or after the
    facilitator settled; the settle's answer is then lost. The payer started again presents the
    payment it kept: one settlement, one bill, one spend, and the call served once."""
    fac, port = facilitator(supported=[["exact", BASE["network"], 2]], settle=held)
    provider_mesh = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    provider_mesh.start()
    ran = []

    async def tool(name, args_json):
        ran.append(name)
        return "ran " + name

    state, log = tmp_path / "state.json", tmp_path / "billing.jsonl"
    payments = vyx.PaymentProvider(provider_mesh, str(state), billing_log_path=str(log),
                                   facilitator_url=f"http://127.0.0.1:{port}/")
    published = payments.publish_paid_tools([("quick", None, "{}")], tool,
                                            {"quick": payments.pricing_terms("quick", json.dumps([BASE]))},
                                            allow_any_caller=True)
    payers = []
    try:
        cap = f"{provider_mesh.node_id}/quick"
        payers.append(Payer(provider_mesh, cap, tmp_path))
        payers[-1].invoke()
        deadline = time.monotonic() + 30
        while not any(r["path"] == "/settle" for r in requests_to(port)):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        payers[-1].close(kill=True)
        # The held settle ends without an answer.
        request = urllib.request.Request(f"http://127.0.0.1:{port}/_control", data=b'{"settle":"ok"}')
        urllib.request.urlopen(request, timeout=30).read()

        payers.append(Payer(provider_mesh, cap, tmp_path))
        payers[-1].invoke()
        answer = payers[-1].answer()
        assert answer["status"] == "ok" and answer["text"] == "ran quick", answer
        assert ran == ["quick"]
        (bill,) = [json.loads(line) for line in log.read_text().splitlines()]
        # Settled by the held settle, the payment is asked for again only for its transaction,
        # which this facilitator does not give for a settled payment.
        assert [r["answer"] for r in requests_to(port) if r["path"] == "/settle"] == [held, "ok"]
        assert (bill["transaction"] == "") == (held == "settled_hang"), bill
        (record,) = json.loads(state.read_text())["quotes"].values()
        assert record["redeemed"] and record["frozen"] is None and record["billing"]["quote_id"] == bill["quote_id"]
        policy = json.loads((tmp_path / "policy.json").read_text())
        assert list(policy["counters"].values()) == [BASE["amount"]]
        assert json.loads((tmp_path / "policy.json.proofs").read_text()) == {"proofs": []}
    finally:
        for p in payers:
            if p.proc.poll() is None:
                p.close()
        published.stop()
        del payments
        provider_mesh.shutdown()
        fac.kill()
        fac.wait()
        fac.stdout.close()
