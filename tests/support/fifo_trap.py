"""A named pipe put where a store keeps a file, and the check that a call meeting it fails at
once: an open of a pipe waits for its other end, and a store that opened one without care would
hang that call (and every later change of the store) for good."""

import os
import threading


def plant_fifo(path):
    os.mkfifo(path)
    return path


def raised_at_once(call, fifo, within=5.0):
    """The exception that `call` raised, run on a thread. A call still waiting after `within`
    seconds is let go by opening the pipe's other end, and the test fails."""
    outcome = []

    def run():
        try:
            call()
        except Exception as e:  # noqa: BLE001 - handed back to the test
            outcome.append(e)
        else:
            outcome.append(None)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(within)
    if t.is_alive():
        fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # both ends: whichever the call waits for
        t.join(1.0)
        os.close(fd)
        raise AssertionError(f"still waiting on the named pipe {fifo} after {within} s")
    assert outcome[0] is not None, "the call succeeded"
    return outcome[0]
