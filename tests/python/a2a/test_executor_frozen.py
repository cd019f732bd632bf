"""An executor process stopped (SIGSTOP) mid-task past the failure detector's verdict: a look at
the task ends within the detector's bound naming the verdict and a cancel fails at once the
same way; continued, the executor answers again, its task still running, and the cancel takes.
A cancel of a task whose executor was killed fails within the bound. Inputs of 1 MiB and 16 MiB
in each field of a submission are refused at once, before anything is sent."""

import json
import os
import signal
import sys
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import stop  # noqa: E402

from test_executor_gone import DETECTOR_BOUND, FAST, PSK, Executor, state_of

VERDICT = "was declared failed (no heartbeat within the session time-out)"


@pytest.fixture
def running_task():
    """(submitter, executor, task id): the executor process runs the task for a minute."""
    submitter = vyx.VyxMesh("127.0.0.1:0", PSK, **FAST)
    executor = Executor(submitter)
    try:
        submitter.start()
        task_id = submitter.submit_task(executor.id, "long 60")
        assert executor.line() == "running long 60"
        yield submitter, executor, task_id
    finally:
        executor.proc.send_signal(signal.SIGCONT)
        executor.close()
        submitter.shutdown()


def test_a_frozen_executor_is_reported_within_the_bound_and_answers_once_continued(running_task):
    submitter, executor, task_id = running_task
    stop(executor.proc.pid)
    try:
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="^task_status: a2a transport failed: .*" + VERDICT.replace("(", r"\(")
                           .replace(")", r"\)")):
            submitter.task_status(executor.id, task_id)
        assert time.monotonic() - began < DETECTOR_BOUND + 0.5
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="^cancel_task: a2a transport failed: .*was declared failed"):
            submitter.cancel_task(executor.id, task_id)
        assert time.monotonic() - began < 0.5
    finally:
        executor.proc.send_signal(signal.SIGCONT)
    # Heard from again, it is reachable: the task ran on meanwhile and the cancel takes.
    deadline = time.monotonic() + 10
    while True:
        try:
            assert state_of(submitter, executor, task_id) == {"state": "running"}
            break
        except RuntimeError:
            assert time.monotonic() < deadline, "the continued executor is never reached again"
            time.sleep(0.05)
    assert submitter.cancel_task(executor.id, task_id) is True
    # The cancel fires the task's token; the executor records "cancelled" once its run ends.
    deadline = time.monotonic() + 5
    while (state := state_of(submitter, executor, task_id)) != {"state": "cancelled"}:
        assert state == {"state": "running"} and time.monotonic() < deadline, state
        time.sleep(0.02)


def test_a_cancel_of_a_task_whose_executor_was_killed_fails_within_the_bound(running_task):
    submitter, executor, task_id = running_task
    executor.proc.kill()
    executor.proc.wait(10)
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="^cancel_task: a2a transport failed: .*was declared failed"):
        submitter.cancel_task(executor.id, task_id)
    assert time.monotonic() - began < DETECTOR_BOUND + 0.5


@pytest.mark.parametrize("size", [1 << 20, 16 << 20])
def test_inputs_of_1_and_16_mib_are_refused_before_anything_is_sent(running_task, size):
    submitter, executor, _ = running_task
    for args in (("p" * size,), ("x 0", ["r" * size]), ("x 0", [], ["t" * size])):
        began = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^submit_task: a2a transport failed: call: codec \(Encode\): "
                                               r"length \d+ exceeds limit 4194304 for body$") as err:
            submitter.submit_task(executor.id, *args)
        assert time.monotonic() - began < 2
        assert not hasattr(err.value, "task_id"), "nothing was sent, no task to name"
    # The executor ran none of them, and takes the next task.
    again = submitter.submit_task(executor.id, "next 0")
    assert executor.line() == "running next 0"
    deadline = time.monotonic() + 10
    while state_of(submitter, executor, again)["state"] != "completed":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert json.loads(submitter.task_status(executor.id, again))["brief"]["prompt"] == "next 0"
