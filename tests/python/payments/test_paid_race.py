"""Eight processes paying against one spend policy file whose day cap admits exactly 100 of
their 400 payments: the file lock lets exactly 100 through, the rest are held for approval,
and an approved hold is what the next fetch pays."""

import json
import os
import subprocess
import sys

import _vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from x402_server import Demand, X402Server  # noqa: E402

MOCK = {"scheme": "exact", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 300}

PAYER = """
import json, sys, _vyx
client = _vyx.PaymentHttpClient(sys.argv[1], payment_profile="dev_test", destination_policy="public_or_loopback")
counts = {}
for _ in range(int(sys.argv[3])):
    status = json.loads(client.fetch_paid(sys.argv[2])[0])["status"]
    counts[status] = counts.get(status, 0) + 1
print(json.dumps(counts))
"""


def test_a_day_cap_shared_by_eight_processes(tmp_path):
    policy = str(tmp_path / "spend.json")
    with open(policy, "w") as f:
        json.dump({"defaults": {"max_per_day": str(100 * 5)}}, f)
    with X402Server() as server:
        server.demands["m"] = Demand(accepts=[MOCK])
        url = server.url("/pay/m")
        procs = [subprocess.Popen([sys.executable, "-c", PAYER, policy, url, "50"], stdout=subprocess.PIPE, text=True)
                 for _ in range(8)]
        totals = {}
        for p in procs:
            out, _ = p.communicate(timeout=600)
            assert p.returncode == 0
            for k, v in json.loads(out).items():
                totals[k] = totals.get(k, 0) + v
        assert totals == {"paid": 100, "requires_payment_approval": 300}
        assert len(server.demands["m"].paid) == 100 and not server.errors

        with open(policy) as f:
            state = json.load(f)
        (counter,) = state["counters"].values()
        assert counter == "500"
        assert len(state["reservations"]) == 100
        held = sorted(q for q, r in state["approvals"].items() if r["state"] == "pending")
        assert len(held) == 300

        # The operator approves one hold: the next fetch pays that quote, over the cap.
        state["approvals"][held[0]]["state"] = "approved"
        with open(policy, "w") as f:
            json.dump(state, f)
        client = _vyx.PaymentHttpClient(policy, payment_profile="dev_test", destination_policy="public_or_loopback")
        assert json.loads(client.fetch_paid(url)[0])["status"] == "paid"
        assert server.demands["m"].paid[-1]["payload"]["nonce"] == held[0]
        with open(policy) as f:
            state = json.load(f)
        assert held[0] not in state["approvals"] and held[0] in state["reservations"]
        assert list(state["counters"].values()) == ["505"]
