"""The test's end of driven_node.py: nodes in processes of their own, wired into a mesh, killed,
stopped and started again under their identity."""

import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import process_stop  # noqa: E402

PROGRAM = os.path.join(HERE, "driven_node.py")


class NodeFailed(Exception):
    pass


class Driven:
    """A node in a process of its own; calling it runs one command and gives its value (a
    command that fails raises NodeFailed with the node's text)."""

    def __init__(self, psk, seed=None, bind="127.0.0.1:0", env=None, **settings):
        self.seed = seed or os.urandom(32).hex()
        self.psk, self.settings = psk, settings
        self.proc = subprocess.Popen([sys.executable, PROGRAM, psk, json.dumps({"bind": bind, "seed": self.seed, **settings})],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        info = json.loads(self.proc.stdout.readline())
        self.addr, self.key, self.node_id = info["addr"], info["key"], info["id"]

    def __call__(self, op, **args):
        self.send(op, **args)
        return self.reply(op)

    def send(self, op, **args):
        """Starts a command; `reply` waits for its answer (other nodes may be told meanwhile)."""
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()

    def reply(self, op="command"):
        line = self.proc.stdout.readline()
        if not line:
            raise NodeFailed(f"node ended during {op}")
        out = json.loads(line)
        if "error" in out:
            raise NodeFailed(out["error"])
        return out["value"]

    def again(self, bind=None, env=None):
        """The same identity in a new process, on the same port unless told otherwise (`env`,
        when given, is the new process's environment)."""
        return Driven(self.psk, self.seed, bind or self.addr, env=env, **self.settings)

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)

    def stop(self):
        process_stop.stop(self.proc.pid)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.kill()


def link(pairs):
    """Each (answering, dialling) pair connected, the answering node not started: the answers
    wait on threads of their own while the dials go one by one. A node not started that holds
    sessions already at times never sees a later accept's handshake end on a busy machine,
    while its peer's connect returns (a known edge of accepts before the start): such a pair is
    linked once more."""
    for a, d in pairs:
        a("accept", peer=d.node_id)
    for a, d in pairs:
        d("connect", addr=a.addr, key=a.key, peer=a.node_id)
    for a, d in pairs:
        try:
            a("accepted", peer=d.node_id)
        except NodeFailed as e:
            if "accept still waiting" not in str(e):
                raise
            a("accept", peer=d.node_id)
            d("connect", addr=a.addr, key=a.key, peer=a.node_id)
            a("accepted", peer=d.node_id)


def full_mesh(nodes):
    """Every pair connected, the later node dialling the earlier: a node dials before it answers,
    as an answer that waits may take the reply to its own dial off the socket."""
    for j, d in enumerate(nodes):
        link([(a, d) for a in nodes[:j]])
    for n in nodes:
        n("start")
