"""A node selling two paid tools in a process of its own, so that a test can kill it mid-call.

argv: port (0 for any), engine state directory, the consumer's node id, mesh keywords as JSON,
and optionally a facilitator URL: the tools are then priced on Base (conftest's BASE) and
settled through that facilitator, else on the mock network by the in-process mock.
It prints {"addr", "key", "id", "entity" (the hex entity id its quotes name)} once bound, accepts
the consumer, starts and prints "ready". "quick" answers at once; "slow" prints "called slow"
and answers once a file named "release" appears in the state directory (it removes it). A line
"shutdown" on stdin shuts the node down (its tools still published, a call perhaps running) and
prints "shut down". With PAID_PROVIDER_HELD set in its environment it loads, prints "loaded" and
binds nothing until a line "start" comes on stdin (a process started ahead of the moment it is
to take over a port).
"""

import asyncio
import json
import os
import sys

import vyx

sys.path.insert(0, os.path.dirname(__file__))
from conftest import BASE, MOCK, PSK  # noqa: E402


def main():
    if os.environ.get("PAID_PROVIDER_HELD"):
        print("loaded", flush=True)
        if sys.stdin.readline().strip() != "start":
            return
    port, directory, consumer, mesh_kw = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
    mesh = vyx.VyxMesh(f"127.0.0.1:{port}", PSK, identity_seed=b"\x07" * 32, permissive_channels=True, **mesh_kw)
    facilitator = sys.argv[5] if len(sys.argv) > 5 else None
    backend = {"facilitator_url": facilitator} if facilitator else {"unsafe_dev_mock_facilitator": True}
    provider = vyx.PaymentProvider(mesh, os.path.join(directory, "engine.json"),
                                   billing_log_path=os.path.join(directory, "billing.jsonl"), **backend)
    print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id,
                      "entity": provider.provider_entity_id.hex()}), flush=True)
    mesh.accept(consumer)
    mesh.start()
    price = BASE if facilitator else MOCK

    async def tool(name, args_json):
        if name == "slow":
            print("called slow", flush=True)
            release = os.path.join(directory, "release")
            while not os.path.exists(release):
                await asyncio.sleep(0.005)
            os.unlink(release)
        return "ran " + name

    names = ("slow", "quick")
    handle = provider.publish_paid_tools([(n, None, "{}") for n in names], tool,
                                         {n: provider.pricing_terms(n, json.dumps([price])) for n in names},
                                         allow_any_caller=True)
    print("ready", flush=True)
    line = sys.stdin.readline()  # the test ends this process by closing stdin, or kills it
    if line.strip() == "shutdown":
        mesh.shutdown()
        print("shut down", flush=True)
        sys.stdin.readline()
    handle.stop()
    mesh.shutdown()


if __name__ == "__main__":
    main()
