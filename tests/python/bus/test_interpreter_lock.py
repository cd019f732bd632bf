"""Vyx releases the interpreter lock while it waits on its runtime: the two ends of one
point-to-point link are built from two threads of one process, and another Python thread keeps
running while a call waits for a paused redis-server."""

import json
import os
import socket
import threading
import time

import pytest

import vyx


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll_until(bus, expected, timeout=10):
    """Polls from the start until `expected` events came back or `timeout` seconds passed."""
    deadline = time.monotonic() + timeout
    while True:
        page = bus.poll(1000)
        if len(page) >= expected or time.monotonic() > deadline:
            return [e.raw for e in page]
        time.sleep(0.01)


def test_both_ends_of_a_link_in_one_process():
    # Each constructor waits for the handshake, which only the other end, built on the other
    # thread, can answer.
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    responder_port, initiator_port = free_udp_port(), free_udp_port()
    common = dict(num_shards=1, vyx_psk=psk, vyx_reliability="full")
    settings = {
        "responder": dict(common, vyx_bind_addr=f"127.0.0.1:{responder_port}",
                          vyx_peer_addr=f"127.0.0.1:{initiator_port}", vyx_role="responder",
                          vyx_secret_key=keys.secret_key, vyx_public_key=keys.public_key),
        "initiator": dict(common, vyx_bind_addr=f"127.0.0.1:{initiator_port}",
                          vyx_peer_addr=f"127.0.0.1:{responder_port}", vyx_role="initiator",
                          vyx_peer_public_key=keys.public_key),
    }
    built, failed = {}, {}

    def build(role):
        try:
            built[role] = vyx.Vyx(**settings[role])
        except Exception as e:  # reported below, with the role that failed
            failed[role] = e

    threads = [threading.Thread(target=build, args=(role,)) for role in settings]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    try:
        assert not any(t.is_alive() for t in threads), "a constructor is still waiting"
        assert failed == {}
        responder, initiator = built["responder"], built["initiator"]
        sent = {
            "initiator": [json.dumps({"from": "initiator", "n": n}) for n in range(50)],
            "responder": [json.dumps({"from": "responder", "n": n}) for n in range(30)],
        }
        for role, bus in (("initiator", initiator), ("responder", responder)):
            for text in sent[role]:
                bus.ingest_raw(text)
            bus.flush()
        assert sorted(poll_until(responder, 50)) == sorted(sent["initiator"])
        assert sorted(poll_until(initiator, 30)) == sorted(sent["responder"])
        # An event past one datagram of the link is refused at ingest, where it used to be taken
        # and then lost at the send; one that fits still goes.
        largest = '"' + "x" * 8102 + '"'
        with pytest.raises(RuntimeError) as refused:
            initiator.ingest_raw(largest[:-1] + 'x"')
        assert str(refused.value) == ("event too large: 8105 bytes, and the back end takes at most 8104 bytes "
                                      "per event (one datagram of the point-to-point link)")
        initiator.ingest_raw(largest)
        initiator.flush()
        assert poll_until(responder, 51)[50:] == [largest]
    finally:
        for bus in built.values():
            bus.shutdown()


SLOW_CALLS = {"flush": lambda bus: bus.flush(), "poll": lambda bus: bus.poll(10)}


@pytest.mark.parametrize("call", SLOW_CALLS)
def test_other_threads_run_while_a_call_waits_for_the_server(call, private_redis):
    # The flush waits for batches the paused server does not answer; 128 shards make that wait
    # long (over a second) even where it is bounded per shard.
    bus = vyx.Vyx(num_shards=128, redis_url=private_redis.url, redis_command_timeout_ms=60000)
    private_redis.pause()
    try:
        for n in range(1000):
            bus.ingest_raw(json.dumps({"n": n}))
        began = threading.Event()
        ticks = []
        resumed_at = []

        def count_then_resume():
            # Counts for 0.3 s once the call began, then lets the server go on: only a
            # thread that runs while the call waits can end the wait.
            began.wait()
            end = time.monotonic() + 0.3
            while (now := time.monotonic()) < end:
                ticks.append(now)
            resumed_at.append(time.monotonic())
            private_redis.resume()

        counter = threading.Thread(target=count_then_resume)
        counter.start()
        began.set()
        start = time.monotonic()
        SLOW_CALLS[call](bus)
        finished = time.monotonic()
        counter.join()
        assert resumed_at and resumed_at[0] < finished, "the server resumed only after the call returned"
        assert sum(start < t < finished for t in ticks) > 1000
    finally:
        private_redis.resume()
        bus.shutdown()
