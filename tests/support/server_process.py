"""A vRPC server node in a process of its own, connected to a caller node of the test's process."""

import json
import os
import signal
import subprocess
import sys

# The end of every server program: it tells its address, takes the caller's connect, starts
# and says so.
READY = """
import json, sys
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
"""


class KillableProcess:
    """A node's process (`self.proc`) that a test may kill; `close` kills it when it still runs."""

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)

    def close(self):
        if self.proc.poll() is None:
            self.kill()


class PeerProcess(KillableProcess):
    """A node's program in a process of its own, `argv`, which prints {"addr", "key", "id"}
    first and then takes lines on stdin; `node` connects to it, at the address `via` gives for
    the program's own (a relay in front of it) when given; `node_id` is the program's node.
    `close` kills it when it still runs and closes its pipes."""

    def __init__(self, node, argv, env=None, via=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        info = json.loads(self.proc.stdout.readline())
        self.node_id = info["id"]
        node.connect(via(info["addr"]) if via else info["addr"], info["key"], info["id"])

    def say(self, line=""):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        super().close()
        self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


class ServerProcess(KillableProcess):
    """Runs `program` (which builds `mesh` with the key sys.argv[1] and the settings of the JSON
    sys.argv[2], and serves), then READY, then `after` (by default: wait for a line), and
    connects `caller` to it."""

    def __init__(self, caller, program, psk, after="sys.stdin.readline()\n", **mesh_kw):
        self.proc = subprocess.Popen([sys.executable, "-c", program + READY + after, psk, json.dumps(mesh_kw)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.node_id = info["id"]
        self.say(str(caller.node_id))
        caller.connect(info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline().strip() == "ready"

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
