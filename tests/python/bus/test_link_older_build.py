"""The point-to-point link between this build and an older one (VYX_OLDER_BUILD_PATH: the
PYTHONPATH of its module; skipped without it), each role on each side, events both ways, small
and past what one packet of a 1,280-byte path carries, on a clean loopback link: each side sends
the other what the older build takes (events whole, nothing in pieces), and takes what the
older build sends. Both ends run as processes of their own."""

import json
import os
import subprocess
import sys

import pytest

import vyx

from link_helpers import end_peer, free_udp_port, wait_until_bound

OLDER = os.environ.get("VYX_OLDER_BUILD_PATH")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "link_peer.py")
# Small, the longest event a packet of a 1,280-byte path carries and one byte more, the limit.
SIZES = [20, 1164, 1165, 4096, 8104, 30]

pytestmark = pytest.mark.skipif(not OLDER, reason="VYX_OLDER_BUILD_PATH names no older build")


def start(path, args):
    env = dict(os.environ, PYTHONPATH=path)
    proc = subprocess.Popen([sys.executable, PEER, json.dumps(args)], stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready"
    return proc


@pytest.mark.parametrize("older_role", ["responder", "initiator"])
def test_each_side_takes_what_the_other_sends(older_role):
    keys, psk = vyx.generate_vyx_keypair(), os.urandom(32).hex()
    ports = {"responder": free_udp_port(), "initiator": free_udp_port()}
    ends = {}
    this_path = os.pathsep.join(sys.path)
    try:
        for role in ("responder", "initiator"):
            other = "initiator" if role == "responder" else "responder"
            args = dict(bind=f"127.0.0.1:{ports[role]}", peer=f"127.0.0.1:{ports[other]}", psk=psk, role=role,
                        secret=keys.secret_key, public=keys.public_key, path_mtu=1280, sizes=SIZES,
                        expect=len(SIZES))
            ends[role] = start(OLDER if role == older_role else this_path, args)
            if role == "responder":
                wait_until_bound(ports["responder"])
        got = {role: json.loads(p.stdout.readline() or "null") for role, p in ends.items()}
    finally:
        for p in ends.values():
            end_peer(p)
    sent = [[i, n] for i, n in enumerate(SIZES)]
    for role, result in got.items():
        assert result is not None, f"the {role} ended without a result"
        assert result == {"order": sent, "errors": []}, (role, "older" if role == older_role else "this", result)
