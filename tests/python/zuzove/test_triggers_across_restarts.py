"""The trigger engine in a process killed (SIGKILL) at random points and started again on its
persistent workflow log: a chain of tasks, each submitted by the trigger on the completion of
the one before. Armed triggers live in memory only, so each start arms them anew from the folded
state; across every restart each task is submitted exactly once (never lost with the process,
never again by a trigger re-armed over a task already done), and the chain completes."""

import os
import random
import subprocess
import sys
import textwrap

import _vyx

N = 300
ORIGIN = 9

# argv: directory. Prints "fired <task> <action id>" for each action it applies, "done" at the end.
RUNNER = textwrap.dedent("""
    import sys, _vyx
    N, ORIGIN = %d, %d
    rz = _vyx.Rezaz(sys.argv[1])
    wf = _vyx.WorkflowAdapter.open(rz, ORIGIN, persistent=True)
    engine = _vyx.TriggerEngine(wf)
    if wf.get(0) is None:
        wf.wait_for_seq(wf.submit(0))
    # What a trigger has not yet done: the submission of each task not in the state.
    for i in range(N - 1):
        if wf.get(i + 1) is None:
            engine.arm_after_task(i, "submit", i + 1)

    def apply(task):
        for action in engine.on_task_change(task):
            assert action.kind == "submit", action.kind
            wf.wait_for_seq(wf.submit(action.id))
            print("fired", task, action.id, flush=True)

    for i in range(N):
        if wf.get(i) is None:
            # Killed after task i-1 completed and before its trigger's submission: the trigger,
            # armed over a task already done, fires at the next look at it.
            apply(i - 1)
        state = wf.get(i)
        if state.status == "submitted":
            wf.start(i)
        if state.status != "done":
            wf.wait_for_seq(wf.complete(i))
        apply(i)
    assert engine.armed_count() == 0, engine.armed_count()
    print("done", flush=True)
""" % (N, ORIGIN))


def run(directory, kill_after=None):
    """Runs the chain; with kill_after, kills the process once it has applied that many actions."""
    p = subprocess.Popen([sys.executable, "-c", RUNNER, str(directory)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    fired = 0
    for line in p.stdout:
        if line.startswith("fired"):
            fired += 1
            if kill_after is not None and fired >= kill_after:
                p.kill()
                break
        elif line == "done\n":
            break
    p.wait(30)
    err = p.stderr.read()
    p.stdout.close()
    p.stderr.close()
    assert kill_after is not None or p.returncode == 0, err[-1000:]


def submissions(directory):
    """The ids of the submit events in the workflow log, in log order (each known by its kind
    and body, those of a submission made on a log of its own)."""
    def key(e):
        return bytes(e.payload[:1] + e.payload[24:])
    own = _vyx.Rezaz()
    probe = _vyx.WorkflowAdapter.open(own, ORIGIN)
    for i in range(N):
        probe.submit(i)
    ref = {key(e): i for i, e in enumerate(own.open_file("zuzove/workflow").read_range(0, N))}
    log = _vyx.Rezaz(str(directory)).open_file("zuzove/workflow", persistent=True)
    return [ref[key(e)] for e in log.read_range(0, 1 << 40) if key(e) in ref]


def test_each_task_of_a_trigger_chain_is_submitted_once_across_kills(tmp_path):
    for _ in range(8):
        run(tmp_path, kill_after=random.randint(1, 40))
    run(tmp_path)
    assert submissions(tmp_path) == list(range(N))
    wf = _vyx.WorkflowAdapter.open(_vyx.Rezaz(str(tmp_path)), ORIGIN, persistent=True)
    assert all(wf.get(i).status == "done" for i in range(N))
