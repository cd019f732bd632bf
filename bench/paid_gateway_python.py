"""A paid tool call the way a user makes it: CapabilityGateway.invoke from Python of a priced
tool on the mock network (dev_test profile, a pin file and a spend-policy file on disk), over the
loopback pair of tests/python/gateway/conftest.py, whose provider settles through the mock
facilitator into its engine's state file. 20 calls to warm up, then N calls in a row (argv[1],
300 by default); prints the p10, median and p90 in ms. The files live under TMPDIR."""

import json
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python", "gateway"))

import vyx  # noqa: E402
from conftest import Mesh  # noqa: E402


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    with tempfile.TemporaryDirectory(prefix="vyx-bench-paid-gateway-") as tmp:
        tmp = pathlib.Path(tmp)
        mesh = Mesh(tmp)
        try:
            pins, policy = str(tmp / "pins.json"), str(tmp / "spend" / "policy.json")
            vyx.PinStore(pins).approve(mesh.cap("paid"))
            gateway = vyx.CapabilityGateway(mesh.consumer, pins, payment_policy_path=policy, payment_profile="dev_test")
            for _ in range(20):
                assert json.loads(gateway.invoke(mesh.cap("paid")))["status"] == "ok"
            ms = []
            for _ in range(calls):
                t = time.perf_counter()
                answer = json.loads(gateway.invoke(mesh.cap("paid")))
                ms.append((time.perf_counter() - t) * 1000)
                assert answer["status"] == "ok", answer
            ms.sort()
            print(f"paid gateway invoke ms: p10 {ms[len(ms) // 10]:.2f} median {ms[len(ms) // 2]:.2f} "
                  f"p90 {ms[len(ms) * 9 // 10]:.2f}")
        finally:
            mesh.close()


if __name__ == "__main__":
    main()
