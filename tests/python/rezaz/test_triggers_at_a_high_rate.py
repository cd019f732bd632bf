"""The trigger engine of a follower driven by its replicated workflow log, which another node
process, the leader, appends to as fast as it can (10,000 tasks submitted and completed). The
driver follows the log with a tail and asks the engine on every completion; some of its actions
raise and some take long (0.3 s), so the tail falls behind the writer, is cut off as lagging
rather than queueing without bound, and is taken up again where the driver was. Each trigger
fires exactly once, none is lost, and none is left armed."""

import json
import os
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from test_replicated_models import MODELS, leader_of, models_up
from test_replication_failures import Node

N = 10_000
MESH = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}

# TWRITE: submits and completes tasks 0..N-1, answers TWROTE once a quorum holds the last.
# TDRIVE: arms "after task i, submit N + i" for every i and drives the engine from a tail of the
# log on a thread; TDRIVEN: once every trigger fired (or 60 s passed), the fired actions, how many
# times the tail was cut off, the actions whose apply raised, and what stays armed.
TRIGGERS = MODELS + textwrap.dedent(r'''
    N = %d
    DONE = 4  # the status code of "done" in a transition event

    def body(e):
        # (dispatch, task id, rest) of a workflow event: the id is the body's first varint.
        p = bytes(e.payload)
        i, shift, task = 24, 0, 0
        while True:
            b = p[i]
            task |= (b & 0x7F) << shift
            i += 1
            if b < 0x80:
                return p[0], task, p[i:]
            shift += 7

    def twrite(_):
        wf, last = models["zuzove/workflow"], None
        for i in range(N):
            wf.submit(i)
            last = wf.complete(i)
        say("TWROTE", rezaz.wait_replicated("zuzove/workflow", last, 10000))

    drive = {"fired": [], "lags": 0, "raised": 0, "finished": threading.Event()}

    def apply(action):
        # What a driver does with an action; here some raise and some take long.
        if action.id %% 997 == 0:
            raise RuntimeError("apply failed")
        if action.id %% 1499 == 0:
            time.sleep(0.3)

    def _drive(engine, wf, log):
        def handle(e):
            wf.wait_for_seq(e.seq)
            dispatch, task, rest = body(e)
            if dispatch == 2 and rest[:1] == bytes([DONE]):
                for a in engine.on_task_change(task):
                    drive["fired"].append([task, a.kind, a.id])
                    try:
                        apply(a)
                    except RuntimeError:
                        drive["raised"] += 1
            return e.seq + 1

        seq = 0
        end = time.monotonic() + 60
        while engine.armed_count() and time.monotonic() < end:
            try:
                for e in log.tail(seq):
                    seq = handle(e)
                    if not engine.armed_count():
                        break
            except _vyx.RezazError as e:
                # Cut off (or too far behind to start a tail, its buffer holding 1024 events):
                # catch up from the log itself, then tail again.
                assert "lagged" in str(e), str(e)
                drive["lags"] += 1
                for e in log.read_range(seq, seq + 1000):
                    seq = handle(e)
        drive["armed"] = engine.armed_count()
        drive["finished"].set()

    def tdrive(_):
        wf = models["zuzove/workflow"]
        engine = _vyx.TriggerEngine(wf)
        for i in range(N):
            engine.arm_after_task(i, "submit", N + i)
        threading.Thread(target=_drive, args=(engine, wf, files["zuzove/workflow"]), daemon=True).start()
        say("TDRIVING")

    def tdriven(_):
        drive["finished"].wait(90)
        say("TDRIVEN", json.dumps({k: v for k, v in drive.items() if k != "finished"}))

    MORE.update(TWRITE=twrite, TDRIVE=tdrive, TDRIVEN=tdriven)
''' % N)


def test_triggers_driven_by_a_tail_of_a_fast_writers_log_fire_once_each(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), TRIGGERS, MESH) for i in range(3)]
    try:
        models_up(nodes)
        leader = leader_of(nodes, 2)
        follower = next(n for n in nodes if n is not leader)
        follower.ask("TDRIVE", "TDRIVING")
        assert leader.ask("TWRITE", "TWROTE") == ["True"]
        follower.send("TDRIVEN")
        got = json.loads(follower.expect("TDRIVEN", 100)[len("TDRIVEN "):])
        assert got["armed"] == 0
        assert sorted(got["fired"]) == [[i, "submit", N + i] for i in range(N)]
        assert got["raised"] == len([i for i in range(N) if (N + i) % 997 == 0])
        print("tail cut off", got["lags"], "times")
    finally:
        for n in nodes:
            n.stop()
