"""A persistent log on a disk that fills or loses its power: what was synced, or compacted, is what
the next open reads, and a compaction the disk cannot take leaves nothing of itself behind."""

import os
import subprocess
import sys
import textwrap

import pytest

import _vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from small_disk import cut_power, ext4_image, filled, tmpfs  # noqa: E402

PAYLOAD = 1000


def generations(channel_dir):
    return sorted(n for n in os.listdir(channel_dir) if n.startswith("v"))


def test_a_compaction_the_full_disk_refuses_leaves_no_partial_generation(tmp_path):
    with tmpfs(tmp_path / "mnt", size="256k") as mnt:
        f = _vyx.Rezaz(str(mnt)).open_file("c", persistent=True, retention_max_events=50)
        for i in range(50):
            f.append(b"%04d" % i + b"a" * (PAYLOAD - 4))
        f.sync()
        with filled(mnt, room=16 << 10):
            # Each append past 50 compacts the log into a new generation of some 50 KB, which
            # the disk has no room for: the appends land in the room the live files reserved.
            for i in range(50, 55):
                f.append(b"%04d" % i + b"b" * (PAYLOAD - 4))
            assert generations(mnt / "c") == ["v0000000001"]
            assert [e.seq for e in f.read_range(0, 99)] == list(range(55))
        # With room again, the next append compacts to the newest 50.
        f.append(b"0055" + b"c" * (PAYLOAD - 4))
        assert generations(mnt / "c") == ["v0000000002"]
        f.close()
        events = _vyx.Rezaz(str(mnt)).open_file("c", persistent=True).read_range(0, 99)
        assert [e.seq for e in events] == list(range(6, 56))
        assert [int(e.payload[:4]) for e in events] == list(range(6, 56))


def test_an_append_the_full_disk_refuses_names_the_file_and_loses_nothing_before_it(tmp_path):
    with tmpfs(tmp_path / "mnt", size="256k") as mnt:
        record = lambda seq: b"%06d" % seq + b"x" * 194
        with filled(mnt, room=96 << 10):
            f = _vyx.Rezaz(str(mnt)).open_file("c", persistent=True)
            written = []
            with pytest.raises(_vyx.RezazError) as err:
                while True:
                    written.append(f.append(record(len(written))))
            dat = mnt / "c" / "v0000000001" / "dat"
            assert str(err.value) == f"append: io: write {dat}: No space left on device"
            f.sync()
            f.close()
        assert len(written) > 100 and written == list(range(len(written)))
        for more in range(2):  # reopened with room again, and once more after an append
            f = _vyx.Rezaz(str(mnt)).open_file("c", persistent=True)
            assert [(e.seq, e.payload) for e in f.read_range(0, 1 << 20)] == [(s, record(s)) for s in written]
            written.append(f.append(record(len(written))))
            f.close()


WRITER = textwrap.dedent("""
    import os, sys, _vyx
    d, case = sys.argv[1], sys.argv[2]
    if case == "sync":
        f = _vyx.Rezaz(d).open_file("c", persistent=True)
        for i in range(5):
            f.append(b"event-%d" % i)
        f.sync()
        for i in range(5, 8):
            f.append(b"unsynced-%d" % i)  # the default policy flushes nothing on its own
    else:
        f = _vyx.Rezaz(d).open_file("c", persistent=True, retention_max_events=3)
        for i in range(10):
            f.append(b"event-%d" % i)  # from the fourth on, each append compacts to the last three
        # The live one, flushed: os._exit below drops what a piped stdout still holds.
        print(max(n for n in os.listdir(os.path.join(d, "c")) if n.startswith("v")), flush=True)
    os._exit(0)  # no close: the power goes while the process still holds the log
""")


@pytest.mark.parametrize("case, want", [
    ("sync", [(i, b"event-%d" % i) for i in range(5)]),
    ("compact", [(i, b"event-%d" % i) for i in range(7, 10)]),
])
def test_what_sync_or_a_compaction_returned_outlives_a_power_cut(tmp_path, case, want):
    with ext4_image(tmp_path) as (point, device):
        d = str(point / "logs")
        w = subprocess.run([sys.executable, "-c", WRITER, d, case], capture_output=True, text=True, timeout=60)
        assert w.returncode == 0, w.stderr
        cut_power(point, device)
        f = _vyx.Rezaz(d).open_file("c", persistent=True)
        assert [(e.seq, e.payload) for e in f.read_range(0, 99)] == want
        assert f.append(b"next") == want[-1][0] + 1
        if case == "compact":
            assert generations(os.path.join(d, "c")) == [w.stdout.strip()]
        f.close()
