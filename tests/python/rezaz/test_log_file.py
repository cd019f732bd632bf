"""RezAZ log files from Python: appends, batches, range reads, retention, reopen on disk,
durability across a SIGKILL of the writing process, and the refusals of open_file."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _vyx


def test_append_batch_and_range_reads():
    f = _vyx.Rezaz().open_file("logs/a")
    assert f.append(b"one") == 0
    first = f.append_batch([b"x", bytearray(b"yy"), [1, 2, 3]])
    assert first == 1
    events = f.read_range(first, first + 3)
    assert [e.seq for e in events] == [1, 2, 3]
    assert [e.payload for e in events] == [b"x", b"yy", b"\x01\x02\x03"]
    assert f.append_batch([]) is None and len(f) == 4
    assert f.read_range(5, 5) == [] and f.read_range(7, 3) == []


def test_two_opens_share_one_file_and_async_siblings_see_appends():
    r = _vyx.Rezaz()
    a, b = r.open_file("shared/chan"), r.open_file("shared/chan", retention_max_events=1)
    a.append(b"1")
    b.append(b"2")
    assert len(a) == 2  # the first open's (unlimited) retention holds
    x, y = _vyx.AsyncRezazFile(a), _vyx.AsyncRezazFile(a)
    x.append(b"3")
    assert [e.payload for e in y.read_range(0, 10)] == [b"1", b"2", b"3"]


def test_retention_drops_the_oldest():
    f = _vyx.Rezaz().open_file("ret/events", retention_max_events=3)
    for i in range(10):
        f.append(bytes([i]))
    assert len(f) == 3
    assert [e.seq for e in f.read_range(0, 100)] == [7, 8, 9]


def test_event_repr_and_attributes():
    f = _vyx.Rezaz().open_file("repr/x")
    f.append(b"12345678")
    e = f.read_range(0, 1)[0]
    assert isinstance(e.is_inline, bool) and e.checksum < (1 << 28)
    flag = "true" if e.is_inline else "false"
    assert repr(e) == f"RezazEvent(seq=0, payload=<8 bytes>, checksum={e.checksum:#010x}, is_inline={flag})"
    with pytest.raises(TypeError):
        _vyx.RezazEvent()
    with pytest.raises(TypeError):
        _vyx.RezazFile()


def test_close_is_idempotent_and_refuses_appends():
    f = _vyx.Rezaz().open_file("closing/x")
    f.append(b"a")
    assert f.sync() is None  # heap-only: nothing to flush
    assert f.close() is None and f.close() is None
    with pytest.raises(_vyx.RezazError, match="^append: file closed$"):
        f.append(b"b")
    with pytest.raises(_vyx.RezazError, match="^append_batch: file closed$"):
        f.append_batch([])
    assert len(f) == 1 and [e.payload for e in f.read_range(0, 9)] == [b"a"]


@pytest.mark.parametrize("call, exc", [
    (lambda f: f.append("text"), TypeError),
    (lambda f: f.append_batch("text"), TypeError),
    (lambda f: f.append_batch([b"a", 3]), TypeError),
    (lambda f: f.append_batch([[256]]), OverflowError),
    (lambda f: f.read_range(-1, 3), OverflowError),
    (lambda f: f.tail(None), TypeError),
    (lambda f: f.tail(-1), OverflowError),
])
def test_argument_refusals(call, exc):
    f = _vyx.Rezaz().open_file("args/x")
    with pytest.raises(exc):
        call(f)
    assert len(f) == 0  # a refused batch appends nothing


REFUSALS = [
    ("", {}, "channel name is empty"),
    ("a", {"fsync_every_n": 1, "fsync_interval_ms": 5}, "fsync_every_n and fsync_interval_ms are mutually exclusive"),
    ("a", {"fsync_every_n": 0}, "fsync_every_n must be > 0"),
    ("a", {"fsync_interval_ms": 0}, "fsync_interval_ms must be > 0"),
    # The fsync policy is checked before the replication keywords.
    ("a", {"fsync_every_n": 0, "replication_factor": 3}, "fsync_every_n must be > 0"),
    ("a", {"fsync_interval_ms": 0, "replication_heartbeat_ms": 200}, "fsync_interval_ms must be > 0"),
    ("a", {"fsync_every_n": 1, "fsync_interval_ms": 5, "replication_factor": 3},
     "fsync_every_n and fsync_interval_ms are mutually exclusive"),
    ("a", {"replication_factor": 3},
     "replication: replication_factor specified without replication=True; set replication=True to opt the "
     "channel in, or remove the kwarg"),
    ("a", {"replication_budget_fraction": 0.3, "replication_heartbeat_ms": 200},
     "replication: replication_heartbeat_ms specified without replication=True; set replication=True to opt the "
     "channel in, or remove the kwarg"),
    ("a", {"replication": True, "replication_factor": 256}, "replication_factor must fit in u8 (got 256)"),
    ("a", {"replication": True, "replication_factor": 17},
     "replication config invalid: replication factor 17 above maximum 16"),
    ("a", {"replication": True, "replication_factor": 0},
     "replication config invalid: replication factor 0 below minimum 1"),
    ("a", {"replication": True, "replication_heartbeat_ms": 99},
     "replication config invalid: heartbeat_ms 99 below minimum 100 ms"),
    ("a", {"replication": True, "replication_budget_fraction": 1.5},
     "replication config invalid: replication_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"),
    ("a", {"replication": True, "replication_placement": "pinned"},
     "replication_pinned_nodes required when replication_placement = 'pinned'"),
    ("a", {"replication": True, "replication_placement": "pinned", "replication_pinned_nodes": []},
     "replication_pinned_nodes must be non-empty when replication_placement = 'pinned'"),
    ("a", {"replication": True, "replication_placement": "pinned", "replication_pinned_nodes": [1, 2],
           "replication_leader_pinned": 3},
     "replication_leader_pinned 3 is not in replication_pinned_nodes"),
    ("a", {"replication": True, "replication_placement": "pinned", "replication_pinned_nodes": [1, 1]},
     "replication config invalid: PlacementStrategy::Pinned contains duplicate NodeId 0x1"),
    ("a", {"replication": True, "replication_placement": "ring"},
     "unknown replication_placement \"ring\"; expected 'standard', 'pinned', or 'colocation_strict'"),
    ("a", {"replication": True, "replication_on_under_capacity": "panic"},
     "unknown replication_on_under_capacity \"panic\"; expected 'withdraw' or 'evict_oldest'"),
    # A sound configuration reaches the open, refused on a manager that does not replicate.
    ("a", {"replication": True, "replication_placement": "standard", "replication_pinned_nodes": [5]},
     "open_file: channel error: RezazFileConfig::replication requires Rezaz::enable_replication(mesh)"),
    ("a", {"persistent": True},
     "open_file: channel error: config.persistent=true requires Rezaz::with_persistent_dir(...)"),
]


@pytest.mark.parametrize("name, kwargs, message", REFUSALS)
def test_open_file_refusals(name, kwargs, message):
    with pytest.raises(_vyx.RezazError) as err:
        _vyx.Rezaz().open_file(name, **kwargs)
    assert str(err.value) == message


def test_open_file_argument_types():
    r = _vyx.Rezaz()
    for kwargs in ({"persistent": 1}, {"fsync_every_n": "1"}, {"replication": None}):
        with pytest.raises(TypeError):
            r.open_file("a", **kwargs)
    with pytest.raises(OverflowError):
        r.open_file("a", retention_max_events=-1)
    with pytest.raises(TypeError):
        r.open_file("a", True)  # everything after the name is keyword-only


def test_manager_repr_and_switches(tmp_path):
    assert repr(_vyx.Rezaz()) == "Rezaz(local)" and repr(_vyx.Rezaz(None)) == "Rezaz(local)"
    r = _vyx.Rezaz(str(tmp_path / 'a"b'))
    assert repr(r) == 'Rezaz(persistent_dir="' + str(tmp_path) + '/a\\"b")'
    assert r.replication_runtime_count() == 0 and r.greedy_cached_channel_count() == 0
    assert r.replication_prometheus_text() == "" and r.greedy_prometheus_text() == ""
    assert r.disable_greedy_dorozivod() is None and r.disable_gravity_for_greedy() is None


def test_persistent_file_survives_close_and_reopen(tmp_path):
    d = str(tmp_path)
    f = _vyx.Rezaz(d).open_file("disk/chan", persistent=True, fsync_every_n=1)
    seqs = [f.append(b"p%d" % i) for i in range(50)]
    assert f.append_batch([b"b1", b"b2"]) == 50
    f.close()
    g = _vyx.Rezaz(d).open_file("disk/chan", persistent=True)
    assert len(g) == 52
    got = g.read_range(0, 100)
    assert [e.seq for e in got] == list(range(52))
    assert [e.payload for e in got[:50]] == [b"p%d" % i for i in seqs] and got[51].payload == b"b2"
    assert g.append(b"next") == 52


def test_threads_appending_and_syncing_share_one_log_until_it_closes(tmp_path):
    # Persistent appends run with the interpreter lock released, so the threads' appends are
    # written together; each must still land as it would alone, and close, which comes while
    # they append, must refuse every later one and keep every one it returned.
    d = str(tmp_path)
    f = _vyx.Rezaz(d).open_file("threads/chan", persistent=True)
    returned = [[] for _ in range(8)]
    refused = []

    def writer(t):
        for i in range(100_000):
            try:
                returned[t].append(f.append(b"%d-%d" % (t, i)))
                f.sync()
            except _vyx.RezazError as e:
                refused.append(str(e))
                return

    pool = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
    for th in pool:
        th.start()
    deadline = time.monotonic() + 30
    while sum(map(len, returned)) < 400 and time.monotonic() < deadline:
        time.sleep(0.005)
    f.close()
    for th in pool:
        th.join()
    assert refused == ["append: file closed"] * 8
    events = _vyx.Rezaz(d).open_file("threads/chan", persistent=True).read_range(0, 1 << 40)
    assert [e.seq for e in events] == list(range(len(events)))
    assert sorted(s for seqs in returned for s in seqs) == list(range(len(events)))
    for t, seqs in enumerate(returned):
        assert seqs == sorted(seqs)
        assert [events[s].payload for s in seqs] == [b"%d-%d" % (t, i) for i in range(len(seqs))]


def _written_log(d):
    f = _vyx.Rezaz(d).open_file("disk/chan", persistent=True)
    for i in range(5):
        f.append(b"event-%d" % i)  # 7 bytes each: record i's payload is dat[7 * i:7 * i + 7]
    f.close()
    return os.path.join(d, "disk", "chan", "v0000000001")


def _flip(path, byte, bit):
    with open(path, "r+b") as fh:
        fh.seek(byte)
        b = fh.read(1)[0]
        fh.seek(byte)
        fh.write(bytes([b ^ (1 << bit)]))


@pytest.mark.parametrize("damage, want", [
    # The seq of record 2 becomes 2050, a seq never assigned.
    (lambda g: _flip(os.path.join(g, "idx"), 2 * 20 + 1, 3), "record 2 of {idx} (seq 2050): seq 2050 does not follow seq 1 of record 1"),
    (lambda g: _flip(os.path.join(g, "dat"), 7 * 1 + 3, 0),
     "record 1 of {idx} (seq 1): its payload (7 bytes at 7 in {dat}) fails its checksum"),
    (lambda g: os.remove(os.path.join(g, "dat")), "{dat} is missing, though the manifest names generation 1"),
    (lambda g: os.remove(os.path.join(g, "idx")), "{idx} is missing, though the manifest names generation 1"),
    (lambda g: (os.rename(os.path.join(g, "dat"), os.path.join(g, "..", "elsewhere")),
                os.symlink(os.path.join(g, "..", "elsewhere"), os.path.join(g, "dat"))),
     "{dat} is not a regular file, though the manifest names generation 1"),
    (lambda g: (os.remove(os.path.join(g, "idx")), os.mkdir(os.path.join(g, "idx"))),
     "{idx} is not a regular file, though the manifest names generation 1"),
])
def test_a_damaged_log_fails_its_open_naming_the_file_and_record(tmp_path, damage, want):
    gen = _written_log(str(tmp_path))
    damage(gen)
    with pytest.raises(_vyx.RezazError) as err:
        _vyx.Rezaz(str(tmp_path)).open_file("disk/chan", persistent=True)
    want = want.format(idx=os.path.join(gen, "idx"), dat=os.path.join(gen, "dat"))
    assert str(err.value) == "open_file: io: damaged log: " + want
    # The failed open cut nothing and started no fresh log: it fails again the same way.
    with pytest.raises(_vyx.RezazError, match="damaged log"):
        _vyx.Rezaz(str(tmp_path)).open_file("disk/chan", persistent=True)


def test_a_torn_tail_is_cut_and_the_numbering_goes_on(tmp_path):
    gen = _written_log(str(tmp_path))
    os.truncate(os.path.join(gen, "dat"), 7 * 3 + 2)  # the payload of record 3 torn
    f = _vyx.Rezaz(str(tmp_path)).open_file("disk/chan", persistent=True)
    assert [e.payload for e in f.read_range(0, 9)] == [b"event-0", b"event-1", b"event-2"]
    assert f.append(b"after") == 3


OPEN_UNDER_A_MEMORY_LIMIT = textwrap.dedent("""
    import resource, sys, _vyx
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))  # a 64 GiB read fails, not swaps
    try:
        f = _vyx.Rezaz(sys.argv[1]).open_file("disk/chan", persistent=True)
        print([e.payload.decode() for e in f.read_range(0, 9)])
    except _vyx.RezazError as e:
        print(e)
""")

FIVE = str([f"event-{i}" for i in range(5)])


def _write_far_in(path):
    with open(path, "r+b") as f:
        f.seek(64 << 30)
        f.write(b"\x01")


def _last_length_grown_over_a_long_dat(path):
    # The last record's length (at 4 * 20 + 12 in idx) grows to near 4 GiB, and dat, stretched
    # sparse, is long enough to hold what it now names.
    with open(os.path.join(os.path.dirname(path), "idx"), "r+b") as f:
        f.seek(4 * 20 + 12)
        f.write((0xFFFFFF00).to_bytes(4, "little"))
    os.truncate(path, 4 << 30)


@pytest.mark.parametrize("name, damage, want, sizes", [
    # The index is read to its last written byte: a hole after it is a torn tail, cut unread;
    # written bytes further in than the machine's memory are refused, and the file kept.
    ("idx", lambda p: os.truncate(p, 64 << 30), FIVE, {"idx": 100}),
    ("idx", _write_far_in, "open_file: io: {path} is larger than the limit of ", {"idx": (64 << 30) + 1}),
    # Only what the index names of dat and ts is read; the rest is a torn tail, cut.
    ("dat", lambda p: os.truncate(p, 64 << 30), FIVE, {"dat": 35}),
    ("ts", lambda p: os.truncate(p, 64 << 30), FIVE, {"ts": 40}),
    # What the index names of dat is read whole: more than the process can hold is refused.
    ("dat", _last_length_grown_over_a_long_dat,
     f"open_file: io: {{path}}: the {4 * 7 + 0xFFFFFF00} bytes to read do not fit in this process's memory",
     {"dat": 4 << 30, "idx": 100}),
    # A manifest past any manifest's size is torn, written again from the generation.
    ("../manifest", lambda p: os.truncate(p, 64 << 30), FIVE, {"../manifest": 16}),
    ("ts", lambda p: (os.remove(p), os.mkfifo(p)), "open_file: io: not a regular file: {path}", {}),
    # The manifest is written again through manifest.tmp: a FIFO there must not hold the open.
    ("../manifest.tmp", lambda p: (os.remove(os.path.join(os.path.dirname(p), "manifest")), os.mkfifo(p)), FIVE, {}),
])
def test_a_huge_or_special_log_file_is_refused_or_cut_without_being_read_whole_or_blocking(tmp_path, name, damage, want, sizes):
    gen = _written_log(str(tmp_path))
    path = os.path.normpath(os.path.join(gen, name))
    damage(path)
    r = subprocess.run([sys.executable, "-c", OPEN_UNDER_A_MEMORY_LIMIT, str(tmp_path)], capture_output=True,
                       text=True, timeout=30, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(want.format(path=path)), r.stdout
    for n, size in sizes.items():
        assert os.path.getsize(os.path.join(gen, n)) == size, n


@pytest.mark.parametrize("below", ["v0000000001", "v0000000007", "manifest", "manifest.tmp", "dat", "idx", "ts"])
def test_a_channel_below_another_cannot_take_a_name_of_its_log_files(tmp_path, below):
    # "c/<below>" would live in c's own directory: it would take c's files as an older layout,
    # or be swept away as a stale generation when c opens.
    r = _vyx.Rezaz(str(tmp_path))
    c = r.open_file("c", persistent=True)
    c.append(b"kept")
    c.sync()
    with pytest.raises(_vyx.RezazError) as err:
        r.open_file("c/" + below, persistent=True)
    assert str(err.value) == (f'open_file: channel error: persistent channel "c/{below}": segment "{below}" '
                              "is a file name of the log of the channel above it")
    # The names stay free where no log of that channel lives: the first segment and in memory.
    r.open_file(below, persistent=True).append(b"top")
    r.open_file("m/" + below).append(b"in memory")
    c.close()
    reopened = _vyx.Rezaz(str(tmp_path))
    assert [e.payload for e in reopened.open_file("c", persistent=True).read_range(0, 9)] == [b"kept"]
    assert [e.payload for e in reopened.open_file(below, persistent=True).read_range(0, 9)] == [b"top"]


def test_channels_above_and_below_each_other_keep_their_own_records(tmp_path):
    r = _vyx.Rezaz(str(tmp_path))
    for name in ("c/x", "c", "c/x/y", "c/v00000000010"):
        r.open_file(name, persistent=True).append(name.encode())
    reopened = _vyx.Rezaz(str(tmp_path))
    for name in ("c", "c/x/y", "c/x", "c/v00000000010"):
        assert [e.payload for e in reopened.open_file(name, persistent=True).read_range(0, 9)] == [name.encode()]


HOLDER = textwrap.dedent("""
    import sys, _vyx
    f = _vyx.Rezaz(sys.argv[1]).open_file("c", persistent=True)
    f.append(b"synced")
    f.sync()
    f.append(b"not yet synced")
    print("open", flush=True)
    sys.stdin.readline()
    f.append(b"last")
    f.close()
    print("closed", flush=True)
    sys.stdin.read()
""")


def test_a_log_open_in_another_process_is_refused_and_left_whole(tmp_path):
    # Opening it anyway would take the holder's unsynced appends for a torn tail and number
    # its own appends over theirs.
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(tmp_path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert proc.stdout.readline() == b"open\n"
        r = _vyx.Rezaz(str(tmp_path))
        with pytest.raises(_vyx.RezazError) as err:
            r.open_file("c", persistent=True)
        assert str(err.value) == f"open_file: io: {tmp_path / 'c'} is open in another process"
        r.open_file("c/below", persistent=True).append(b"own")  # another log, even below it
        r.open_file("c").append(b"in memory")  # the same name in memory is no log on disk
        # Once the holder has closed it (still running) the log opens with everything it
        # wrote, and in one process any number of managers share it.
        proc.stdin.write(b"close\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == b"closed\n"
        first = _vyx.Rezaz(str(tmp_path)).open_file("c", persistent=True)
        second = _vyx.Rezaz(str(tmp_path)).open_file("c", persistent=True)
        assert [e.payload for e in first.read_range(0, 9)] == [b"synced", b"not yet synced", b"last"]
        assert len(second) == 3
    finally:
        proc.stdin.close()
        assert proc.wait(30) == 0


@pytest.mark.parametrize("second", ["another manager", "a link to its directory"])
def test_two_openers_of_one_log_in_a_process_share_its_numbering(tmp_path, second):
    # Each took a file of its own over the same disk files: both appended seq 1, and the log
    # then refused to open ("damaged log: ... seq 1 does not follow seq 1 of record 1").
    d = str(tmp_path)
    a = _vyx.Rezaz(d).open_file("c/a", persistent=True)
    a.append(b"a0")
    if second == "another manager":
        b = _vyx.Rezaz(d).open_file("c/a", persistent=True)
    else:
        os.symlink(tmp_path / "c" / "a", tmp_path / "c" / "b")
        b = _vyx.Rezaz(d).open_file("c/b", persistent=True)
    assert [a.append(b"a1"), b.append(b"b1"), a.append(b"a2")] == [1, 2, 3]
    assert [e.payload for e in b.read_range(0, 9)] == [b"a0", b"a1", b"b1", b"a2"]
    a.close()
    b.close()
    with pytest.raises(_vyx.RezazError, match="^append: file closed$"):
        b.append(b"late")
    again = _vyx.Rezaz(d).open_file("c/a", persistent=True)  # a closed file is read from disk afresh
    assert [e.payload for e in again.read_range(0, 9)] == [b"a0", b"a1", b"b1", b"a2"]
    assert again.append(b"next") == 4


def test_a_generation_linked_to_another_logs_is_refused_and_both_logs_keep_their_records(tmp_path):
    # Both opened: each appended its own seq 3 to the one set of files, and log a read "b-new"
    # as its seq 3 from then on, its own "a-new" gone.
    d = str(tmp_path)
    r = _vyx.Rezaz(d)
    for name in "ab":
        f = r.open_file(name, persistent=True)
        for i in range(3):
            f.append(b"%s-%d" % (name.encode(), i))
        f.close()
    linked = tmp_path / "b" / "v0000000001"
    shutil.rmtree(linked)
    os.symlink(tmp_path / "a" / "v0000000001", linked)
    r = _vyx.Rezaz(d)
    a = r.open_file("a", persistent=True)
    with pytest.raises(_vyx.RezazError) as err:
        r.open_file("b", persistent=True)
    assert str(err.value) == (f"open_file: io: {linked} is a symbolic link: a log's generation is a directory "
                              "of its own; left as it is")
    assert a.append(b"a-new") == 3
    a.close()
    assert os.path.islink(linked)
    assert [e.payload for e in _vyx.Rezaz(d).open_file("a", persistent=True).read_range(0, 9)] == [
        b"a-0", b"a-1", b"a-2", b"a-new"]


WRITER = textwrap.dedent("""
    import sys, _vyx
    f = _vyx.Rezaz(sys.argv[1]).open_file("kill/chan", persistent=True, fsync_every_n=1)
    i = 0
    while True:
        seq = f.append(b"event-%d" % i)
        # Reported only after the append returned: everything reported must survive.
        sys.stdout.write("%d\\n" % seq)
        sys.stdout.flush()
        i += 1
""")


def test_sigkill_of_the_writer_loses_no_returned_append(tmp_path):
    env = dict(os.environ)
    proc = subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path)], stdout=subprocess.PIPE, env=env)
    reported = []
    deadline = time.monotonic() + 30
    while len(reported) < 300 and time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        reported.append(int(line))
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert len(reported) >= 300, "the writer did not get going"
    f = _vyx.Rezaz(str(tmp_path)).open_file("kill/chan", persistent=True)
    events = f.read_range(0, 1 << 40)
    seqs = [e.seq for e in events]
    assert seqs == list(range(len(seqs)))  # dense and in order
    assert len(seqs) >= reported[-1] + 1
    assert all(events[s].payload == b"event-%d" % s for s in reported)
    assert f.append(b"after") == len(seqs)


@pytest.mark.parametrize("umask, file_mode, dir_mode", [
    (0o022, 0o644, 0o755),
    (0o077, 0o600, 0o700),
    (0o002, 0o664, 0o775),
])
def test_log_files_take_their_modes_from_the_umask(tmp_path, umask, file_mode, dir_mode):
    before = os.umask(umask)
    try:
        f = _vyx.Rezaz(str(tmp_path / "logs")).open_file("app/events", persistent=True)
        f.append(b"x")
    finally:
        os.umask(before)
    made_dirs, made_files = [], []
    for root, dirs, files in os.walk(tmp_path / "logs"):
        made_dirs += [os.path.join(root, d) for d in dirs]
        made_files += [os.path.join(root, n) for n in files]
    assert len(made_files) >= 4  # the manifest and a generation's dat, idx and ts
    assert {p: oct(os.stat(p).st_mode & 0o777) for p in made_files} == {p: oct(file_mode) for p in made_files}
    assert {p: oct(os.stat(p).st_mode & 0o777) for p in made_dirs} == {p: oct(dir_mode) for p in made_dirs}
    assert os.stat(tmp_path / "logs").st_mode & 0o777 == dir_mode
