"""A paying node in a process of its own, so that a test can kill it mid-payment.

argv: the provider's node id, the capability to pay for, and a directory for the pin and
spend-policy files. Its identity is fixed, so a process started again is the same caller. It
prints {"addr", "key", "id"} and accepts the provider (the test has it connect), finds the
capability and prints "ready"; each line "invoke" on stdin invokes the capability, paying on Base with the tests'
signer, and prints the answer.
"""

import json
import os
import sys
import time

import vyx

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import evm_oracle  # noqa: E402
from hand_caller import PAYER, SECRET  # noqa: E402
from test_payment_provider import BASE, PSK  # noqa: E402


def sign(typed_data):
    return evm_oracle.sign_digest(SECRET, evm_oracle.typed_data_digest(json.loads(typed_data)))


def main():
    node, cap, directory = sys.argv[1:4]
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, identity_seed=b"\x09" * 32, permissive_channels=True)
    print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
    mesh.accept(int(node))
    mesh.start()
    pins, policy = os.path.join(directory, "pins.json"), os.path.join(directory, "policy.json")
    vyx.PinStore(pins).approve(cap)
    if not os.path.exists(policy):
        with open(policy, "w") as f:
            json.dump({"defaults": {"allowed_networks": [BASE["network"]]}}, f)
    gateway = vyx.CapabilityGateway(mesh, pins, payment_policy_path=policy, payment_profile="production",
                                    payment_signer_address=PAYER, payment_signer=sign)
    deadline = time.monotonic() + 30
    while not json.loads(gateway.search(""))["capabilities"]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "invoke":
            print(gateway.invoke(cap), flush=True)
    mesh.shutdown()


if __name__ == "__main__":
    main()
