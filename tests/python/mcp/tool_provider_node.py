"""A node publishing free tools in a process of its own, so that a test can stop or kill it
mid-call.

argv: port (0 for any), the consumer's node id, mesh keywords as JSON, and optionally the names
of the tools to publish as a JSON list (by default "echo", "sized" and "slow").
It prints {"addr", "key", "id"} once bound, accepts the consumer, starts and prints "ready".
"echo" answers with its arguments; "sized" with {"n": N} answers N bytes of "r"; "slow" prints
"called slow <args>" and answers "ran slow" once a line "release" comes on stdin; "stop" ends
the process.
"""

import asyncio
import json
import sys
import threading

import vyx

PSK = "ab" * 32


def main():
    port, consumer, mesh_kw = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    names = json.loads(sys.argv[4]) if len(sys.argv) > 4 else ["echo", "sized", "slow"]
    mesh = vyx.VyxMesh(f"127.0.0.1:{port}", PSK, identity_seed=b"\x05" * 32, permissive_channels=True, **mesh_kw)
    print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
    mesh.accept(consumer)
    mesh.start()

    release = threading.Event()

    async def tool(name, args_json):
        if name == "slow":
            print("called slow " + args_json, flush=True)
            await asyncio.get_running_loop().run_in_executor(None, release.wait, 60)
            return "ran slow"
        if name == "sized":
            return "r" * json.loads(args_json)["n"]
        return args_json

    handle = mesh.publish_tools([(n, None, "{}") for n in names], tool, allow_any_caller=True)
    print("ready", flush=True)
    for line in sys.stdin:  # the test ends this process by closing stdin, or kills it
        if line.strip() == "stop":
            break
        if line.strip() == "release":
            release.set()
    handle.stop()
    mesh.shutdown()


if __name__ == "__main__":
    main()
