"""Loopback nodes for the capability gateway: a provider publishing free tools and, behind a
PaymentProvider over the mock facilitator on "mock:vyx", priced ones; a consumer whose gateways
use a real pin file and a real spend-policy file; and a second Python process that approves."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import vyx

PSK = "ab" * 32
MOCK = {"scheme": "mock", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}
SEPOLIA = {"scheme": "exact", "network": "eip155:84532", "amount": "1000",
           "asset": "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "payTo": "0x1111111111111111111111111111111111111111",
           "maxTimeoutSeconds": 60, "extra": {"name": "USDC", "version": "2"}}
BASE = dict(SEPOLIA, network="eip155:8453", asset="0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913")
SOLANA = {"scheme": "exact", "network": "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "amount": "1000",
          "asset": "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "payTo": "PayTo111", "maxTimeoutSeconds": 60,
          "extra": {"feePayer": "FeePayer111"}}
XRPL = {"scheme": "exact", "network": "xrpl:0", "amount": "1000", "asset": "XRP", "payTo": "rPayTo",
        "maxTimeoutSeconds": 60, "extra": {"invoiceId": "INV1"}}
INTEGER_N = '{"type":"object","properties":{"n":{"type":"integer"}}}'
CITY = '{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}'


def connect(a, b):
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


class Mesh:
    """The two nodes and what the provider's tools saw."""

    def __init__(self, tmp):
        self.provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
        self.consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
        connect(self.provider, self.consumer)
        self.provider.start()
        self.consumer.start()
        self.calls = []  # (tool name, args_json) in call order
        self.release = threading.Event()  # lets the "slow" tool answer
        self.started = threading.Event()  # the "slow" tool was called

        async def tool(name, args_json):
            self.calls.append((name, args_json))
            if name == "fails":
                return ("boom", True)
            if name == "slow":
                self.started.set()
                await asyncio.get_running_loop().run_in_executor(None, self.release.wait, 30)
            return f"{name} {args_json}"

        self.free = self.provider.publish_tools(
            [("echo", "echoes its arguments", INTEGER_N), ("weather", None, CITY), ("fails", "always fails", "{}")],
            tool, allow_any_caller=True)
        self.payments = vyx.PaymentProvider(self.provider, str(tmp / "engine.json"), unsafe_dev_mock_facilitator=True)
        priced = {"paid": [MOCK], "paid_city": [MOCK], "slow": [MOCK], "evm": [SEPOLIA], "svm": [SOLANA],
                  "xrpl": [XRPL]}
        self.paid = self.payments.publish_paid_tools(
            [(name, None, CITY if name == "paid_city" else "{}") for name in priced], tool,
            {name: self.payments.pricing_terms(name, json.dumps(r)) for name, r in priced.items()},
            allow_any_caller=True)
        # The consumer learns the tools from the provider's announcement.
        probe = vyx.CapabilityGateway(self.consumer)
        deadline = time.monotonic() + 20
        while len(json.loads(probe.search(""))["capabilities"]) < 3 + len(priced):
            assert time.monotonic() < deadline, probe.search("")
            time.sleep(0.05)

    def cap(self, tool):
        return f"{self.provider.node_id}/{tool}"

    def close(self):
        self.release.set()
        self.free.stop()
        self.paid.stop()
        del self.payments
        self.consumer.shutdown()
        self.provider.shutdown()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: kills and restarts node processes; a CTest entry of its own, labelled slow")


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    m = Mesh(tmp_path_factory.mktemp("gateway-mesh"))
    yield m
    m.close()


@pytest.fixture
def paths(tmp_path):
    """(pin store path, spend policy path) of one test, neither created yet."""
    return str(tmp_path / "pins" / "mcp-pins.json"), str(tmp_path / "spend" / "policy.json")


def in_other_process(code, *args):
    """Runs `code` in a second interpreter with this build's module (sys.argv[1:] = args) and
    returns its standard output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout
