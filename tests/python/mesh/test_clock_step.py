"""A node whose wall clock is off, or steps mid-run (a hand-set clock, NTP correcting a suspended
VM): handshakes and streams carry no wall-clock time, and session and stream idle times are
measured on the monotonic clock, so a step forward past the stream idle time-out (300 s) closes
no live stream, and what flows on it keeps arriving."""

import json
import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from clock_offset import clock_offset_env  # noqa: E402

PSK = "c1" * 32

# One node in a process of its own. It tells its address, takes its peer's (accepting or
# connecting), starts, and then runs the commands of its input, one line each.
NODE = """
import json, sys, time
import vyx
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], heartbeat_interval_ms=100, session_timeout_ms=1000)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
peer = json.loads(sys.stdin.readline())
if sys.argv[2] == "accept":
    mesh.accept(peer["id"])
else:
    mesh.connect(peer["addr"], peer["key"], peer["id"])
mesh.start()
print("ready", flush=True)
stream = None
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "send":
        stream = stream or mesh.open_stream(peer["id"], 9, reliability="reliable")
        mesh.send_blocking(stream, [cmd[1].encode()])
        print("sent", flush=True)
    elif cmd[0] == "open":
        print(json.dumps(mesh.stream_stats(peer["id"], 9) is not None), flush=True)
    elif cmd[0] == "poll":
        got, deadline = [], time.monotonic() + 5
        while len(got) < int(cmd[1]) and time.monotonic() < deadline:
            got += [e.raw if isinstance(e.raw, str) else bytes(e.raw).decode() for e in mesh.poll(100)]
            time.sleep(0.01)
        print(json.dumps(got), flush=True)
"""


class Node:
    def __init__(self, role, env=None):
        self.proc = subprocess.Popen([sys.executable, "-c", NODE, PSK, role], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.info = json.loads(self.proc.stdout.readline())

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


@pytest.mark.parametrize("skew_secs, step_secs", [
    (0, 3600),      # a step forward by an hour
    (0, -3600),     # and back
    (-3600, 0),     # an hour behind its peer
    (120, 0),       # two minutes ahead
    (-5, 60),       # five seconds behind, then a minute forward
])
def test_a_skewed_or_stepped_clock_keeps_the_stream(tmp_path, skew_secs, step_secs):
    offset = tmp_path / "offset"
    offset.write_text(str(skew_secs))
    receiver = Node("accept")
    sender = Node("connect", clock_offset_env(offset))
    try:
        receiver.proc.stdin.write(json.dumps(sender.info) + "\n")
        receiver.proc.stdin.flush()
        assert sender.ask(json.dumps(receiver.info)) == "ready"
        assert receiver.proc.stdout.readline().strip() == "ready"
        assert sender.ask("send before") == "sent"
        assert json.loads(receiver.ask("poll 1")) == ["before"]

        offset.write_text(str(skew_secs + step_secs))
        time.sleep(0.5)  # a few heartbeat ticks, each of which sweeps idle streams
        assert json.loads(sender.ask("open")) is True
        assert sender.ask("send after") == "sent"
        assert json.loads(receiver.ask("poll 1")) == ["after"]
    finally:
        sender.close()
        receiver.close()
