"""A paid tool call between node processes.

This process is the provider: a VyxMesh with a PaymentProvider behind the mock facilitator,
publishing a priced tool with publish_paid_tools. The caller is the line-driven peer given as the
first argument: another process, one mesh node, paying through the MCP adapter's mesh gateway and
the caller payment flow with a real spend policy file. The billing event is verified here with
python3-cryptography.
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vyx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import evm_oracle  # noqa: E402

PEER = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("VYX_PAID_TOOL_PEER")
PSK = "ab" * 32
MOCK = {"scheme": "mock", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}
SCHEMA = '{"type":"object","properties":{"city":{"type":"string"}}}'
BASE = {"scheme": "exact", "network": "eip155:8453", "amount": "1000",
        "asset": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "payTo": "0x1111111111111111111111111111111111111111",
        "maxTimeoutSeconds": 60, "extra": {"name": "USDC", "version": "2"}}
SECRET = 0xC0FFEE


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Peer:
    def __init__(self):
        self.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        words = self.line().split()
        assert words[0] == "node", words
        self.id, self.addr, self.key = int(words[1]), words[2], words[3]

    def line(self):
        got = self.proc.stdout.readline()
        if not got:
            raise AssertionError("the peer process ended")
        return got.strip()

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.line()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.ask("quit")
            except (AssertionError, BrokenPipeError):
                pass
            self.proc.wait(timeout=20)
        self.proc.stdin.close()
        self.proc.stdout.close()


class PaidToolProcesses(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
        self.peer = Peer()
        accepting = threading.Thread(target=lambda: self.mesh.accept(self.peer.id))
        accepting.start()
        self.assertEqual(self.peer.ask(f"connect {self.mesh.local_addr} {self.mesh.public_key} {self.mesh.node_id}"),
                         "connected")
        accepting.join(10)
        self.mesh.start()
        self.assertEqual(self.peer.ask("start"), "started")
        self.runs = []
        self.facilitator = None
        self.publish(unsafe_dev_mock_facilitator=True)

    def publish(self, requirements=MOCK, **backend):
        self.handle = self.provider = None
        self.provider = vyx.PaymentProvider(self.mesh, self.path("state.json"), billing_log_path=self.path("billing.jsonl"),
                                            **backend)

        async def weather(name, args):
            self.runs.append(json.loads(args))
            return "sunny in " + json.loads(args)["city"]

        self.terms = self.provider.pricing_terms("Get Weather", json.dumps([requirements]))
        self.handle = self.provider.publish_paid_tools([("Get Weather", "the weather", SCHEMA)], weather,
                                                       {"Get Weather": self.terms}, allow_any_caller=True)
        self.assertEqual(self.handle.tools, ["get_weather_13e290"])
        self.node = self.mesh.node_id

    def tearDown(self):
        self.peer.close()
        self.handle = self.provider = None
        self.mesh.shutdown()
        if self.facilitator:
            self.facilitator.kill()
            self.facilitator.wait()
            self.facilitator.stdout.close()
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def call(self, profile, policy, city="Oslo"):
        return self.peer.ask(f"call {self.path(policy)} {profile} {self.node} get_weather_13e290 "
                             + json.dumps({"city": city}))

    def test_a_paid_call_runs_once_and_its_quote_serves_once(self):
        words = self.call("dev-test", "policy.json").split(" ", 3)
        self.assertEqual(words[0:2], ["invoked", "0"], words)
        quote_id = words[2]
        self.assertEqual(words[3], "sunny in Oslo")
        self.assertEqual(self.runs, [{"city": "Oslo"}])

        # The same quote presented again: refused before the tool runs.
        refused = self.peer.ask(f"again {self.node} get_weather_13e290 " + json.dumps({"city": "Bergen"}))
        self.assertTrue(refused.startswith("refused "), refused)
        record = json.loads(refused[len("refused "):])
        self.assertEqual((record["reason"], record["funds_moved"], record["prior_payment"], record["stage"]),
                         ("already_redeemed", "yes", "consumed", "redeem"))
        self.assertEqual((record["quote_id"], record["tool_id"]), (quote_id, "get_weather_13e290"))
        self.assertEqual(len(self.runs), 1)

        # One billing event, signed by the provider, for this quote.
        (text,) = self.provider.read_billing()
        event = json.loads(text)
        self.assertEqual(event["quote_id"], quote_id)
        self.assertEqual(event["capability"], f"{self.node}/get_weather_13e290")
        signature = bytes.fromhex(event.pop("signature"))
        Ed25519PublicKey.from_public_bytes(self.provider.provider_entity_id).verify(signature, canonical(event))

    def test_another_amount_or_payee_gets_no_quote_and_nothing_runs(self):
        for edit in ({"amount": "1"}, {"payTo": "attacker"}):
            terms = vyx.build_pricing_terms(self.provider.provider_entity_id, "Get Weather",
                                            json.dumps([dict(MOCK, **edit)]))
            answer = self.peer.ask(f"pay_terms {self.path('policy.json')} {self.node} get_weather_13e290 {terms}")
            self.assertTrue(answer.startswith("unavailable "), answer)
            self.assertIn("quote request template is not among the accepts[] entries announced for "
                          f"`{self.node}/get_weather_13e290`", answer)
        self.assertEqual(self.runs, [])
        self.assertEqual(self.provider.read_billing(), [])

    def test_under_production_the_operator_approves_and_the_next_run_pays_that_quote(self):
        held = self.call("production", "prod.json")
        self.assertTrue(held.startswith("approval "), held)
        quote_id = held.split()[1]
        self.assertEqual(self.runs, [])
        self.assertEqual(self.peer.ask(f"approve {self.path('prod.json')} {quote_id}"), "approved")
        words = self.call("production", "prod.json", "Tromsø").split(" ", 3)
        self.assertEqual(words[0:3], ["invoked", "0", quote_id], words)
        self.assertEqual(self.runs, [{"city": "Tromsø"}])
        self.assertEqual([json.loads(t)["quote_id"] for t in self.provider.read_billing()], [quote_id])

    def test_an_evm_payment_through_the_local_facilitator(self):
        # The facilitator runs as a process of its own: pricing_terms keeps this interpreter's
        # lock while it asks it.
        self.facilitator = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "support", "facilitator_server.py")],
                                            stdout=subprocess.PIPE, text=True)
        port = json.loads(self.facilitator.stdout.readline())["port"]
        self.publish(BASE, facilitator_url=f"http://127.0.0.1:{port}/")
        self.assertEqual(self.provider.registry_version, "vyx-production-1")
        self.assertEqual(self.peer.ask(f"allow {self.path('evm.json')} eip155:8453"), "allowed")
        self.assertEqual(self.peer.ask(f"evm {os.path.join(HERE, 'evm_sign.py')} {SECRET:x} "
                                       f"{evm_oracle.address_of(SECRET)}"), "evm")
        words = self.call("dev-test", "evm.json").split(" ", 3)
        self.assertEqual(words[0:2], ["invoked", "0"], words)
        self.assertEqual(self.runs, [{"city": "Oslo"}])
        refused = self.peer.ask(f"again {self.node} get_weather_13e290 " + json.dumps({"city": "Oslo"}))
        self.assertEqual(json.loads(refused[len("refused "):])["reason"], "already_redeemed")
        (text,) = self.provider.read_billing()
        event = json.loads(text)
        self.assertEqual((event["quote_id"], event["network"], event["amount"]), (words[2], "eip155:8453", "1000"))
        signature = bytes.fromhex(event.pop("signature"))
        Ed25519PublicKey.from_public_bytes(self.provider.provider_entity_id).verify(signature, canonical(event))
        self.assertEqual(len(self.runs), 1)


if __name__ == "__main__":
    unittest.main()
