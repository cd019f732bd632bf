"""What the Deck tests share: a fast standalone console and waits on what it publishes."""

import json
import time

import vyx

SEED = bytes(range(32))
# This node is 7; the loop ticks every 10 ms and the streams poll every 5 ms.
FAST = {"this_node": 7, "tick_interval_ms": 10}
POLL = {"snapshot_poll_interval_ms": 5}


def console(deck_config=None, seed=SEED):
    return vyx.DeckClient(seed, FAST, POLL if deck_config is None else deck_config)


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.005)


def audit_events(client, count):
    """The first `count` audited commands, oldest first, as their JSON objects."""
    records = wait_for(lambda: (r := client.audit().collect()) and len(r) >= count and r)
    return [json.loads(r)["event"] for r in reversed(records)][:count]


def snapshot(client):
    return json.loads(client.status())
