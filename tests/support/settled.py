"""A count read again until it holds still: what earlier tests of the process dropped (a bus's
threads, its sockets, a node's runtimes) may still be going away in the background."""

import gc
import time


def settled(count, step=0.5, within=10.0):
    """`count()` once two reads `step` seconds apart agree, or its last read after `within`."""
    gc.collect()
    last, deadline = count(), time.monotonic() + within
    while time.monotonic() < deadline:
        time.sleep(step)
        now = count()
        if now == last:
            break
        last = now
    return last
