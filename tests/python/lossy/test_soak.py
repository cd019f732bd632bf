"""The soak (soak.py): five node processes running a whole application, some links through the
impairing relay, while nodes are killed, stopped, shut down and started again. `make lossy`
runs it for VYX_SOAK_MINUTES (10 by default). A run fails with every invariant that did not
hold. It is not in `make test`: a one-minute run passed 2 of 2 times, but what it still meets
(a survivor's connect to a node started again that timed out, once in some 60 restarts) would
fail one such run in a dozen or so."""

import os

import pytest

import lossy_lab
import soak


def test_a_whole_application_under_kills_and_a_bad_path(tmp_path):
    try:
        lossy_lab.relay_program()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    minutes = float(os.environ.get("VYX_SOAK_MINUTES", "10"))
    report, faults = soak.run(minutes, seed=7, base=str(tmp_path), log=lambda line: None)
    assert not faults, "\n".join(faults)
    assert report["log"]["confirmed"] > 0 and report["channel"]["received"] > 0
