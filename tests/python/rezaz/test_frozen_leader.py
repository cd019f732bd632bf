"""A leader of a replicated log whose process was stopped (SIGSTOP: a laptop asleep, a frozen
container) past the liveness window, while the other four nodes elected another leader that
wrote appends a quorum confirmed. Continued, it takes none of the appends that reach it before
it has heard the new leader (each is refused as not the leader's) and steps down, also when it
holds more events than the new leader (appends it took just before it stopped, which no
follower fetched): those were never confirmed, while the new leader's were. Every other node
ends with the new leader's log; the old leader follows it, or, holding other events past the
shared part, says where its log parts and serves only that part."""

import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

from test_replication_failures import Node, join, open_all, until

# TRY <prefix> <count>: that many appends at once, each one's seq or "refused". BURST <prefix>
# <count>: that many appends, then the process stops itself before any can be fetched.
MORE = r'''
import os, signal

def _try(w):
    out = []
    for i in range(int(w[1])):
        try:
            out.append(str(log.append(b"%s%d" % (w[0].encode(), i))))
        except _vyx.RezazError:
            out.append("refused")
    say("TRIED", *out)

def _burst(w):
    for i in range(int(w[1])):
        log.append(b"%s%d" % (w[0].encode(), i))
    say("BURSTED")
    os.kill(os.getpid(), signal.SIGSTOP)

MORE["TRY"] = _try
MORE["BURST"] = _burst
'''

SHARED = ["e0", "e1", "e2", "e3", "e4"]
WHOLE = SHARED + ["n0", "n1", "n2"]


@pytest.mark.parametrize("unfetched", [0, 10])
def test_a_leader_resumed_after_another_was_elected_takes_no_appends_and_steps_down(tmp_path, unfetched):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), more=MORE) for i in range(5)]
    try:
        join(nodes)
        open_all(nodes, [n.id for n in nodes])
        old = until(lambda: next((n for n in nodes if n.ask("APPEND e 5 3000", "APPENDED")[1] == "True"), None))
        assert old, "a leader is elected and its appends are confirmed"
        if unfetched:
            old.ask("BURST old %d" % unfetched, "BURSTED")
            # BURSTED comes just before the process stops itself: on a loaded machine the
            # SIGCONT below could come first, and the process stop after it, for good.
            process_stop.stopped(old.proc.pid)
        else:
            process_stop.stop(old.proc.pid)
        try:
            others = [n for n in nodes if n is not old]
            new = until(lambda: next((n for n in others if n.state()[0] == "leader"), None))
            assert new, [n.state() for n in others]
            assert new.ask("APPEND n 3 3000", "APPENDED") == ["7", "True"]
            old.send("TRY late 20")  # read the moment it runs again
        finally:
            os.kill(old.proc.pid, signal.SIGCONT)
        assert old.expect("TRIED").split()[1:] == ["refused"] * 20
        followed = ("follower", 8, 8, None)
        gone_own_way = ("idle", 5 + unfetched, 5, 5)
        settled = until(lambda: all(n.state() == followed for n in others if n is not new) and
                        old.state() == (gone_own_way if unfetched else followed))
        assert settled, [n.state() for n in nodes]
        assert new.state()[0] == "leader"
        assert [n.dump() for n in others] == [WHOLE] * 4
        assert old.dump() == (SHARED if unfetched else WHOLE)
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()
