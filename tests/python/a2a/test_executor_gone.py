"""An executor node process killed while a task runs: the submitter's next look at the task
ends at the failure detector's verdict and names it, later looks fail at once the same way, and
the executor restarted under its identity and port knows no task of before (its table lives in
memory) and runs new ones."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import state, stop  # noqa: E402

PSK = "ab" * 32
HERE = os.path.dirname(__file__)
# A silent peer is declared failed after three session time-outs, looked at every heartbeat.
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
DETECTOR_BOUND = 3 * 1.0 + 0.1


class Executor:
    def __init__(self, submitter, port=0, mesh_kw=FAST):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "executor_node.py"), str(port),
                                      str(submitter.node_id), json.dumps(mesh_kw)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        info = json.loads(self.proc.stdout.readline())
        self.addr, self.id = info["addr"], info["id"]
        submitter.connect(info["addr"], info["key"], info["id"])
        assert self.line() == "ready"

    def line(self):
        return self.proc.stdout.readline().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
        self.proc.stdout.close()


def state_of(submitter, executor, task_id):
    return json.loads(submitter.task_status(executor.id, task_id))["state"]


def udp_port_bound(port):
    """Whether some IPv4 UDP socket of this machine is bound to `port`."""
    with open("/proc/net/udp") as f:
        return any(int(line.split()[1].split(":")[1], 16) == port for line in f.read().splitlines()[1:])


@pytest.mark.slow
def test_an_executor_killed_mid_task_is_reported_failed_and_its_restart_knows_no_task():
    submitter = vyx.VyxMesh("127.0.0.1:0", PSK, **FAST)
    executor = Executor(submitter)
    procs = [executor]
    try:
        submitter.start()
        task_id = submitter.submit_task(executor.id, "long 60")
        assert executor.line() == "running long 60"
        assert state_of(submitter, executor, task_id) == {"state": "running"}

        # A look under way when the process dies.
        looked = []
        look = threading.Thread(target=lambda: time.sleep(0.3) or looked.append(
            pytest.raises(RuntimeError, submitter.task_status, executor.id, task_id)))
        look.start()
        executor.proc.kill()
        executor.proc.wait(10)
        killed = time.monotonic()
        look.join(DETECTOR_BOUND + 10)
        assert time.monotonic() - killed < DETECTOR_BOUND + 1.5
        (raised,) = looked
        # It said only "rpc client pending sender dropped" before.
        assert str(raised.value) == (f"task_status: a2a transport failed: call: transport: connection error: node "
                                     f"{executor.id:#x} was declared failed (no heartbeat within the session "
                                     f"time-out): no response will arrive"), raised.value
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="was declared failed"):
            submitter.task_status(executor.id, task_id)
        assert time.monotonic() - began < 0.5

        executor = Executor(submitter, int(executor.addr.rsplit(":", 1)[1]))
        procs.append(executor)
        assert submitter.task_status(executor.id, task_id) is None
        again = submitter.submit_task(executor.id, "short 0")
        assert executor.line() == "running short 0"
        deadline = time.monotonic() + 10
        while state_of(submitter, executor, again)["state"] != "completed":
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert state_of(submitter, executor, again) == {"state": "completed", "result_ref": "done:short 0"}
    finally:
        for p in procs:
            p.close()
        submitter.shutdown()


@pytest.mark.slow
def test_a_submission_whose_answer_never_came_names_its_task_for_the_task_that_ran():
    """An executor stopped (SIGSTOP) under a submission for longer than the call's 10 s, then
    continued, reads the request and runs the task. The submitter was told the call timed out;
    before, it never learnt the id it had drawn, so it could neither follow nor cancel that task
    (and submitting again ran it twice). The error now carries it."""
    # Slow enough that the detector (15 s) does not end the session before the call's 10 s.
    slow = {"heartbeat_interval_ms": 1000, "session_timeout_ms": 5000}
    submitter = vyx.VyxMesh("127.0.0.1:0", PSK, **slow)
    executor = Executor(submitter, mesh_kw=slow)
    try:
        submitter.start()
        # A first call subscribes the reply channel (a stopped executor would leave that
        # unanswered, and the call would find no route, nothing sent).
        submitter.submit_task(executor.id, "warm 0")
        assert executor.line() == "running warm 0"
        stop(executor.proc.pid)  # every thread stopped before the call goes
        began = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            submitter.submit_task(executor.id, "lost 60")
        # Any other end says what was seen then: a verdict on the stopped executor long before
        # the detector's 15 s needs its port to have refused the submitter's packets, as when the
        # executor was ended meanwhile (a run whose process group the kernel found orphaned
        # while a member was stopped: it sends the group SIGHUP).
        port = int(executor.addr.rsplit(":", 1)[1])
        assert re.search(r"^submit_task: a2a transport failed: call: timeout after 10[0-9]{3}ms$", str(e.value)), (
            f"{e.value!s} after {time.monotonic() - began:.3f} s; the executor's state {state(executor.proc.pid)} "
            f"(exit status {executor.proc.poll()}), its port {port} {'bound' if udp_port_bound(port) else 'not bound'}")
        executor.proc.send_signal(signal.SIGCONT)
        assert executor.line() == "running lost 60"
        assert re.fullmatch(r"[0-9a-f]{32}", e.value.task_id)
        assert any(e.value.task_id in note for note in e.value.__notes__)
        assert state_of(submitter, executor, e.value.task_id) == {"state": "running"}
        assert submitter.cancel_task(executor.id, e.value.task_id) is True
        # Nothing was sent for a call that found no route: no id is given then.
        with pytest.raises(RuntimeError, match="no route") as unsent:
            submitter.submit_task(12345, "p")
        assert not hasattr(unsent.value, "task_id")
    finally:
        executor.proc.send_signal(signal.SIGCONT)
        executor.close()
        submitter.shutdown()
