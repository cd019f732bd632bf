"""A migration target node in a process of its own, driven over stdin/stdout one JSON line at a time.

Its mesh takes the keyword arguments of the JSON object in argv[1], if any. It prints its
address, key and id, accepts the test's node (whose id arrives first), starts its
mesh and a DaemonRuntime with the Echo kind, then answers commands:
  ["expect", origin[, kind]] | ["identity", seed_hex] | ["deliver", origin, payload_hex] | ["state", origin]
  | ["count"] | ["exit"]
Each answer is ["ok", value] or ["err", exception type, message].
"""

import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))

import _vyx  # noqa: E402
import vyx  # noqa: E402
from compute_helpers import Echo, event  # noqa: E402


class StopsInRestore(Echo):
    """Echo that stops its whole process once restored, as a node frozen (SIGSTOP, a paused VM)
    right after it took a migrated snapshot; the test sends SIGCONT."""

    def restore(self, state):
        super().restore(state)
        os.kill(os.getpid(), signal.SIGSTOP)


class StopsInReplay(Echo):
    """Echo that stops its process at the first event replayed into it after its restore."""

    def process(self, event):
        if not getattr(self, "stopped", False):
            self.stopped = True
            os.kill(os.getpid(), signal.SIGSTOP)
        return super().process(event)


class KilledInRestore(Echo):
    """Echo whose process dies (SIGKILL) once it is restored, before it can answer."""

    def restore(self, state):
        super().restore(state)
        os.kill(os.getpid(), signal.SIGKILL)


class KilledInReplay(Echo):
    """Echo whose process dies (SIGKILL) at the first event replayed into it after its restore."""

    def process(self, event):
        os.kill(os.getpid(), signal.SIGKILL)


class RaisesInRestore(Echo):
    def restore(self, state):
        raise ValueError("restore refused")


class RaisesInReplay(Echo):
    def process(self, event):
        raise ValueError("replay refused")


def main():
    m = vyx.VyxMesh("127.0.0.1:0", "ab" * 32, **(json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}))
    print(json.dumps({"addr": m.local_addr, "key": m.public_key, "node_id": m.node_id}), flush=True)
    peer = int(sys.stdin.readline())
    m.accept(peer)
    m.start()
    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("echo", Echo)
    rt.register_factory("stops-in-restore", StopsInRestore)
    rt.register_factory("stops-in-replay", StopsInReplay)
    rt.register_factory("killed-in-restore", KilledInRestore)
    rt.register_factory("killed-in-replay", KilledInReplay)
    rt.register_factory("raises-in-restore", RaisesInRestore)
    rt.register_factory("raises-in-replay", RaisesInReplay)
    rt.start()
    print(json.dumps(["ok", None]), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        try:
            if cmd[0] == "expect":
                value = rt.expect_migration(cmd[2] if len(cmd) > 2 else "echo", cmd[1])
            elif cmd[0] == "identity":
                ident = vyx.Identity.from_seed(bytes.fromhex(cmd[1]))
                value = rt.register_migration_target_identity("echo", ident)
            elif cmd[0] == "deliver":
                value = [p.hex() for p in rt.deliver(cmd[1], event(bytes.fromhex(cmd[2])))]
            elif cmd[0] == "state":
                snap = rt.snapshot(cmd[1])
                value = snap.hex() if snap is not None else None
            elif cmd[0] == "count":
                value = rt.daemon_count()
            else:
                break
            answer = ["ok", value]
        except Exception as e:  # the test checks what was raised
            answer = ["err", type(e).__name__, str(e)]
        print(json.dumps(answer), flush=True)
    rt.shutdown()
    m.shutdown()


if __name__ == "__main__":
    main()
