"""A leader of a replicated log whose process was stopped (SIGSTOP: a laptop asleep, a frozen
container) past the liveness window, while the other nodes elected another leader that wrote
appends a quorum confirmed. Continued, it takes none of the appends that reach it before it
has heard the new leader (each is refused as not the leader's), steps down and follows: every
node ends with the new leader's confirmed appends and none reports a divergence."""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

from test_replication_failures import Node, join, open_all, until

# TRY <prefix> <count>: that many appends at once, each one's seq or "refused".
TRY = r'''
def _try(w):
    out = []
    for i in range(int(w[1])):
        try:
            out.append(str(log.append(b"%s%d" % (w[0].encode(), i))))
        except _vyx.RezazError:
            out.append("refused")
    say("TRIED", *out)
MORE["TRY"] = _try
'''


def test_a_leader_resumed_after_another_was_elected_takes_no_appends_and_follows(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), more=TRY) for i in range(5)]
    try:
        join(nodes)
        open_all(nodes, [n.id for n in nodes])
        old = until(lambda: next((n for n in nodes if n.ask("APPEND e 5 3000", "APPENDED")[1] == "True"), None))
        assert old, "a leader is elected and its appends are confirmed"
        process_stop.stop(old.proc.pid)
        try:
            others = [n for n in nodes if n is not old]
            new = until(lambda: next((n for n in others if n.state()[0] == "leader"), None))
            assert new, [n.state() for n in others]
            assert new.ask("APPEND n 3 3000", "APPENDED") == ["7", "True"]
            old.send("TRY old 20")  # read the moment it runs again
        finally:
            os.kill(old.proc.pid, signal.SIGCONT)
        assert old.expect("TRIED").split()[1:] == ["refused"] * 20
        whole = ["e0", "e1", "e2", "e3", "e4", "n0", "n1", "n2"]
        settled = until(lambda: all(n.state() == ("follower", 8, 8, None) for n in nodes if n is not new))
        assert settled, [n.state() for n in nodes]
        assert new.state()[0] == "leader"
        assert [n.dump() for n in nodes] == [whole] * 5
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()
