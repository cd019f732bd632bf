"""The soak (soak.py): five node processes running a whole application, some links through the
impairing relay, while nodes are killed, stopped, shut down and started again. `make lossy`
runs it for VYX_SOAK_MINUTES (10 by default); `make test` runs its short form, one minute of
kills, stops and shutdowns 8-15 s apart (some 110 s, a CTest entry of its own). A run fails
with every invariant that did not hold."""

import os

import pytest

import lossy_lab
import soak


def soak_run(tmp_path, minutes, gap=(5, 25)):
    try:
        lossy_lab.relay_program()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    report, faults = soak.run(minutes, seed=7, base=str(tmp_path), gap=gap, log=lambda line: None)
    assert not faults, "\n".join(faults)
    assert report["log"]["confirmed"] > 0 and report["channel"]["received"] > 0


MINUTES = float(os.environ.get("VYX_SOAK_MINUTES", "10"))


# The run, its nodes' starts and the checks at its end, with room to spare.
@pytest.mark.hang_seconds(MINUTES * 60 + 600)
def test_a_whole_application_under_kills_and_a_bad_path(tmp_path):
    soak_run(tmp_path, MINUTES)


@pytest.mark.short
@pytest.mark.slow
def test_a_minute_of_the_whole_application_under_kills_and_a_bad_path(tmp_path):
    soak_run(tmp_path, 1, gap=(8, 15))
