"""The point-to-point link of a process whose wall clock steps mid-run (a hand-set clock, NTP
correcting a suspended VM): the link's silence is measured on the monotonic clock, so a step
forward does not make a live peer look silent and refuse batches, and a step back does not keep
a killed peer looking alive past the session time-out."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import vyx
from link_helpers import end_peer, free_udp_port, wait_until_bound

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from clock_offset import clock_offset_env  # noqa: E402


RESPONDER = """
import sys, vyx
psk, bind, peer, secret, public = sys.argv[1:]
bus = vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability="full", vyx_bind_addr=bind, vyx_peer_addr=peer,
              vyx_role="responder", vyx_secret_key=secret, vyx_public_key=public,
              vyx_heartbeat_interval_ms=200, vyx_session_timeout_ms=1000)
print("up", flush=True)
cursor = None
while True:
    page = bus.poll(1000, cursor=cursor)
    cursor = page.next_id or cursor
"""

# The end under test: once its first flush went through it waits for a line, then ingests 100
# events and reports how their flush ended.
STEPPED = """
import json, sys, time, vyx
psk, bind, peer, public = sys.argv[1:]
bus = vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability="full", vyx_bind_addr=bind, vyx_peer_addr=peer,
              vyx_role="initiator", vyx_peer_public_key=public, vyx_heartbeat_interval_ms=200,
              vyx_session_timeout_ms=1000, flush_timeout_ms=20000)
bus.ingest_raw("1")
bus.flush()
print("up", flush=True)
sys.stdin.readline()
bus.ingest_raw_batch(["2"] * 100)
started = time.monotonic()
error = None
try:
    bus.flush()
except RuntimeError as e:
    error = str(e)
print(json.dumps({"error": error, "secs": time.monotonic() - started,
                  "dropped": bus.stats().events_dropped}), flush=True)
bus.shutdown()
"""


@pytest.mark.parametrize("step_secs, peer_killed", [
    (60, False),      # forward by a minute, peer alive: the batches are taken
    (3600, False),    # forward by an hour
    (-3600, True),    # back by an hour, peer killed: the loss is reported within the time-out
    (-60, True),
])
def test_a_clock_step_does_not_move_the_links_silence(tmp_path, step_secs, peer_killed):
    offset = tmp_path / "offset"
    offset.write_text("0")
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    responder_port, initiator_port = free_udp_port(), free_udp_port()
    responder = subprocess.Popen(
        [sys.executable, "-c", RESPONDER, psk, f"127.0.0.1:{responder_port}", f"127.0.0.1:{initiator_port}",
         keys.secret_key, keys.public_key], stdout=subprocess.PIPE, text=True)
    stepped = None
    try:
        wait_until_bound(responder_port)
        env = clock_offset_env(offset)
        stepped = subprocess.Popen(
            [sys.executable, "-c", STEPPED, psk, f"127.0.0.1:{initiator_port}", f"127.0.0.1:{responder_port}",
             keys.public_key], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        assert stepped.stdout.readline().strip() == "up"
        assert responder.stdout.readline().strip() == "up"
        time.sleep(0.5)
        if peer_killed:
            responder.send_signal(signal.SIGKILL)
            responder.wait()
        offset.write_text(str(step_secs))
        time.sleep(0.05)  # the library reads the file again within 5 ms
        stepped.stdin.write("go\n")
        stepped.stdin.flush()
        result = json.loads(stepped.stdout.readline())
        if peer_killed:
            assert result["error"] is not None and "are lost" in result["error"], result
            assert result["secs"] < 5, result
        else:
            assert result == {"error": None, "secs": result["secs"], "dropped": 0}, result
    finally:
        end_peer(responder)
        if stepped is not None:
            stepped.stdin.close()
            end_peer(stepped)
