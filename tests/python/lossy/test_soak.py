"""The soak (soak.py): five node processes running a whole application, some links through the
impairing relay, while nodes are killed, stopped, shut down and started again. `make lossy`
runs it for VYX_SOAK_MINUTES (10 by default); the short form runs a minute of it. A run fails
with every invariant that did not hold."""

import os

import pytest

import lossy_lab
import soak


def run(minutes, seed, gap, tmp_path):
    try:
        lossy_lab.relay_program()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    report, faults = soak.run(minutes, seed=seed, base=str(tmp_path), gap=gap, sample_every=min(60, minutes * 20),
                              log=lambda line: None)
    assert not faults, "\n".join(faults)
    return report


def test_a_whole_application_under_kills_and_a_bad_path(tmp_path):
    report = run(float(os.environ.get("VYX_SOAK_MINUTES", "10")), 7, (5, 25), tmp_path)
    assert report["log"]["confirmed"] > 0 and report["channel"]["promised"] > 0


@pytest.mark.short
def test_a_minute_of_the_soak(tmp_path):
    report = run(1.0, 11, (8, 15), tmp_path)
    assert report["log"]["confirmed"] > 0
