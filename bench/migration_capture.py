"""Acknowledged events across a migration: a daemon with 1 MiB of state migrates from this
process to a target node in a process of its own while a thread delivers 7-byte events to it
as fast as `deliver` lets it. Each run counts the events `deliver` acknowledged (in all, and
after the migration started), those it refused while the daemon migrated, the acknowledged
events missing from the daemon's state on the target afterwards, the refused ones found there,
and whether the target took them in the order they were acknowledged.

    PYTHONPATH=build/python:python python3 bench/migration_capture.py [runs]   (default 20)
"""

import json
import re
import subprocess
import sys
import threading
import time

import _vyx
import vyx

PSK = "ab" * 32
MIB = 1 << 20
TOKEN = re.compile(rb"e\d{6}")


class Echo:
    def __init__(self):
        self.state = b""

    def process(self, event):
        self.state += event.payload
        return [event.payload]

    def snapshot(self):
        return self.state

    def restore(self, state):
        self.state = state


def target_main():
    """The target: prints its address, accepts the source, then answers "expect <origin>" and
    "state <origin>" (the snapshot in hex) lines until "exit"."""
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    print(json.dumps({"addr": m.local_addr, "key": m.public_key, "node_id": m.node_id}), flush=True)
    m.accept(int(sys.stdin.readline()))
    m.start()
    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("echo", Echo)
    rt.start()
    print("ready", flush=True)
    for line in sys.stdin:
        cmd, *arg = line.split()
        if cmd == "expect":
            rt.expect_migration("echo", int(arg[0]))
            print("ok", flush=True)
        elif cmd == "state":
            snap = rt.snapshot(int(arg[0]))
            print(snap.hex() if snap is not None else "none", flush=True)
        else:
            break
    rt.shutdown()
    m.shutdown()


def one_run():
    a = vyx.VyxMesh("127.0.0.1:0", PSK)
    proc = subprocess.Popen([sys.executable, __file__, "--target"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        info = json.loads(proc.stdout.readline())
        proc.stdin.write(f"{a.node_id}\n")
        proc.stdin.flush()
        a.connect(info["addr"], info["key"], info["node_id"])
        assert proc.stdout.readline().strip() == "ready"
        a.start()
        rt = _vyx.DaemonRuntime(a)
        rt.register_factory("echo", Echo)
        rt.start()
        ident = vyx.Identity.generate()
        o = rt.spawn("echo", ident).origin_hash
        rt.deliver(o, _vyx.CausalEvent(1, 1, bytes(MIB)))
        proc.stdin.write(f"expect {o}\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "ok"

        acked, refused, stop = [], [0], threading.Event()

        def feed():
            n = 0
            while not stop.is_set():
                payload = b"e%06d" % n
                n += 1
                try:
                    rt.deliver(o, _vyx.CausalEvent(1, 1, payload))
                    acked.append(payload)
                except _vyx.DaemonError as e:
                    refused[0] += "is migrating" in str(e)

        feeder = threading.Thread(target=feed)
        feeder.start()
        time.sleep(0.01)
        start = time.monotonic()
        before = len(acked)
        rt.start_migration(o, a.node_id, info["node_id"]).wait_with_timeout(30000)
        took = time.monotonic() - start
        during = len(acked) - before
        stop.set()
        feeder.join()
        proc.stdin.write(f"state {o}\n")
        proc.stdin.flush()
        on_target = TOKEN.findall(bytes.fromhex(proc.stdout.readline().strip()))
        acked_set = set(acked)
        lost = len(acked_set - set(on_target))
        kept = [p for p in on_target if p in acked_set]
        rt.shutdown()
        return {"acked": len(acked), "acked_during": during, "refused": refused[0], "lost": lost,
                "extra": len(on_target) - len(kept), "in_order": kept == acked, "took_s": took}
    finally:
        try:
            proc.stdin.write("exit\n")
            proc.stdin.flush()
        except OSError:
            pass
        proc.wait(10)
        a.shutdown()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    lost = extra = disordered = 0
    print(f"{'run':>4} {'acked':>7} {'during':>7} {'refused':>8} {'lost':>5} {'extra':>5} {'order':>6} {'took_ms':>8}")
    for i in range(runs):
        r = one_run()
        lost += r["lost"]
        extra += r["extra"]
        disordered += not r["in_order"]
        print(f"{i + 1:>4} {r['acked']:>7} {r['acked_during']:>7} {r['refused']:>8} {r['lost']:>5} {r['extra']:>5} "
              f"{'ok' if r['in_order'] else 'WRONG':>6} {r['took_s'] * 1000:>8.1f}")
    print(f"{runs} runs: {lost} acknowledged events lost, {extra} unacknowledged events applied, "
          f"{disordered} runs out of order")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--target"]:
        target_main()
    else:
        main()
