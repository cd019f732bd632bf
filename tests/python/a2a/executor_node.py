"""An agent-task executor in a process of its own, so that a test can kill it mid-task.

argv: port (0 for any), the submitter's node id, mesh keywords as JSON. It prints {"addr", "key",
"id"} once bound (the same identity every run), accepts the submitter, starts, serves tasks and
prints "ready". A task prints "running <prompt>" and answers "done:<prompt>" after the number of
seconds its prompt's last word names; "bytes N" answers N bytes at once, printing nothing. The
process ends when its input closes.
"""

import asyncio
import json
import sys

import vyx

PSK = "ab" * 32


def main():
    port, submitter, mesh_kw = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    mesh = vyx.VyxMesh(f"127.0.0.1:{port}", PSK, identity_seed=b"\x0a" * 32, **mesh_kw)
    print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
    mesh.accept(submitter)
    mesh.start()

    async def work(task_id, prompt, context_refs, tags):
        if prompt.startswith("bytes "):
            return "r" * int(prompt.split()[1])
        print("running " + prompt, flush=True)
        await asyncio.sleep(float(prompt.split()[-1]))
        return "done:" + prompt

    handle = mesh.serve_a2a(work)
    print("ready", flush=True)
    sys.stdin.read()
    handle.stop()
    mesh.shutdown()


if __name__ == "__main__":
    main()
