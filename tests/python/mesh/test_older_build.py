"""A reliable stream each way between two nodes in processes of their own, one of this build and
one of an older one (VYX_OLDER_BUILD_PATH: the PYTHONPATH of its module; those cases are skipped
without it), or both of this build; small events and events past one packet, on streams of
different windows (4 MiB from the dialer, 64 KiB from the answerer): each node takes what the
other sends, in order, whichever build tells or is told the other's reach, and neither is sent a
grant it cannot read."""

import json
import os
import subprocess
import sys

import pytest

from mesh_helpers import PSK

OLDER = os.environ.get("VYX_OLDER_BUILD_PATH")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mesh_peer.py")
# Small events, events in pieces, and past 4 MiB in all: neither stream's first window of credit
# carries all of it, so each sender goes on only as the grants it is sent come back.
SIZES = [20, 1400, 9000, 30, 70000, 100, 1164] + [700_000] * 7
THIS = os.pathsep.join(sys.path)


def start(path, args):
    env = dict(os.environ, PYTHONPATH=path)
    return subprocess.Popen([sys.executable, PEER, json.dumps(args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env)


@pytest.mark.parametrize("older", [None, "dialer", "answerer"])
def test_each_node_takes_what_the_other_sends(older):
    if older and not OLDER:
        pytest.skip("VYX_OLDER_BUILD_PATH names no older build")
    ends = {}
    try:
        for role, window in (("answerer", 65536), ("dialer", 4 << 20)):
            args = dict(psk=PSK, dial=role == "dialer", window=window, stream=7, sizes=SIZES, expect=len(SIZES))
            ends[role] = start(OLDER if role == older else THIS, args)
        lines = {role: p.stdout.readline() for role, p in ends.items()}
        for role, p in ends.items():
            p.stdin.write(lines["dialer" if role == "answerer" else "answerer"])
            p.stdin.flush()
        for role, p in ends.items():
            assert p.stdout.readline().strip() == "ready", role
        got = {role: json.loads(p.stdout.readline() or "null") for role, p in ends.items()}
    finally:
        for p in ends.values():
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in ends.values():
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    sent = [[i, n] for i, n in enumerate(SIZES)]
    for role, result in got.items():
        assert result == {"got": sent, "errors": []}, (role, "older" if role == older else "this", result)
