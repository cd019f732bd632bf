"""PinStore and AsyncPinStore on real files: the same verbs through both classes, the lock
against another process, corrupt and untrusted files, and the argument checks."""

import asyncio
import os
import pathlib
import re
import stat
import subprocess
import sys
import time

import pytest

import vyx
from vyx import AsyncPinStore, CapabilityId, PinStore

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from fifo_trap import plant_fifo, raised_at_once  # noqa: E402
from small_disk import assert_only_the_owner_can_lock, filled, leftovers_of_killed_saves, open_directory, read_only, tmpfs  # noqa: E402


class Sync:
    """Calls a PinStore verb."""
    def __init__(self, path):
        self.store = PinStore(path)

    def __call__(self, verb, *args):
        return getattr(self.store, verb)(*args)


class Async:
    """Awaits the AsyncPinStore verb of the same name on a fresh event loop."""
    def __init__(self, path):
        self.store = AsyncPinStore(path)

    def __call__(self, verb, *args):
        async def run():
            return await getattr(self.store, verb)(*args)
        return asyncio.run(run())


@pytest.fixture(params=[Sync, Async], ids=["PinStore", "AsyncPinStore"])
def verbs(request, store_path):
    return request.param(store_path)


def test_reads_of_a_missing_file_are_empty_and_create_nothing(tmp_path, verbs):
    verbs.__init__(tmp_path / "dir" / "mcp-pins.json")
    assert verbs("state", "a/b") is None and verbs("is_approved", "a/b") is False
    assert verbs("list") == [] and verbs("pending") == [] and verbs("approved") == []
    assert list(tmp_path.iterdir()) == []


def test_the_first_request_creates_the_directory_the_lock_and_the_file(tmp_path, verbs):
    path = tmp_path / "missing" / "mcp-pins.json"
    verbs.__init__(path)
    assert verbs("request", "a/b") == "pending"
    assert path.exists() and pathlib.Path(f"{path}.lock").exists()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_text() == '{\n  "pins": [\n    {\n      "cap_id": "a/b",\n      "state": "pending"\n    }\n  ]\n}'


@pytest.mark.parametrize("before,verb,result,after", [
    (None, "request", "pending", "pending"), (None, "approve", True, "approved"), (None, "reject", False, None),
    ("pending", "request", "pending", "pending"), ("pending", "approve", True, "approved"),
    ("pending", "reject", True, None),
    ("approved", "request", "approved", "approved"), ("approved", "approve", False, "approved"),
    ("approved", "reject", True, None),
])
def test_verbs_follow_the_transition_table(store_path, verbs, before, verb, result, after):
    if before == "pending":
        PinStore(store_path).request("p/t")
    elif before == "approved":
        PinStore(store_path).approve("p/t")
    assert verbs(verb, "p/t") == result
    assert verbs("state", "p/t") == after
    assert store_path.exists()  # every transaction saves, a reject of nothing too


def test_every_spelling_of_a_provider_names_one_record(verbs):
    assert verbs("approve", "0x1f/read") is True
    assert verbs("approve", " 31/read") is False
    assert verbs("approve", CapabilityId("31", "read")) is False
    assert verbs("list") == [("31/read", "approved")] and verbs("approved") == ["31/read"]
    assert verbs("state", " 0x1f /read") == "approved"
    assert verbs("state", "31/ read") is None  # the capability " read": another record


def test_a_key_stored_in_another_form_is_listed_canonically_but_not_found(store_path, verbs):
    store_path.write_text('{"pins": [{"cap_id": "0x1F/read_file", "state": "approved"},'
                          ' {"cap_id": "junk", "state": "pending"}]}')
    assert verbs("list") == [("31/read_file", "approved")] and verbs("approved") == ["31/read_file"]
    assert verbs("state", "31/read_file") is None and verbs("is_approved", "31/read_file") is False
    verbs("request", "b/x")
    assert '"junk"' in store_path.read_text()  # kept by transactions


def test_lists_are_sorted_by_display_id(verbs):
    verbs("request", "b/x")
    verbs("approve", "a/y")
    verbs("request", "a/y")
    assert verbs("list") == [("a/y", "approved"), ("b/x", "pending")]
    assert verbs("pending") == ["b/x"] and verbs("approved") == ["a/y"]


@pytest.mark.parametrize("content,mode,message", [
    ("this is not a pin file", 0o600, "pins: pin store at {path} is corrupt: "),
    ('{"pins": [{"cap_id": "a/b", "state": "denied"}]}', 0o600, "pins: pin store at {path} is corrupt: "),
    ('{"pins": [{"cap_id": "a/b", "state": "approved"}]}', 0o666, "pins: pin store at {path} is not trusted: "),
    ('{"pins": [{"cap_id": "a/b", "state": "approved"}]}', 0o620, "pins: pin store at {path} is not trusted: "),
])
def test_a_refused_file_fails_every_verb_and_stays_as_it_was(store_path, verbs, content, mode, message):
    store_path.write_text(content)
    os.chmod(store_path, mode)
    for verb, args in [("list", ()), ("state", ("a/b",)), ("is_approved", ("a/b",)), ("approved", ()),
                       ("pending", ()), ("request", ("a/b",)), ("approve", ("a/b",)), ("reject", ("a/b",))]:
        with pytest.raises(vyx.PinsError) as e:
            verbs(verb, *args)
        assert str(e.value).startswith(message.format(path=store_path)), verb
    assert store_path.read_text() == content and stat.S_IMODE(store_path.stat().st_mode) == mode
    if "trusted" in message:
        assert "owned by uid" in str(e.value) and "mode 0600" in str(e.value)


def test_a_linked_store_is_not_trusted(tmp_path, store_path, verbs):
    target = tmp_path / "elsewhere.json"
    PinStore(target).approve("a/b")
    store_path.symlink_to(target)
    with pytest.raises(vyx.PinsError, match="is not trusted: it is a symbolic link"):
        verbs("is_approved", "a/b")


@pytest.mark.parametrize("verb", ["approve", "request", "reject"])
def test_a_named_pipe_as_the_lock_file_fails_a_change_at_once(store_path, verbs, verb):
    lock = plant_fifo(f"{store_path}.lock")
    e = raised_at_once(lambda: verbs(verb, "a/b"), lock)
    assert isinstance(e, vyx.PinsError)
    assert str(e) == f"pins: pin store I/O error at {lock}: not a regular file: {lock}"
    assert not store_path.exists()


@pytest.mark.parametrize("cap_id,error,message", [
    (5, TypeError, "consent: cap_id must be a str or a CapabilityId"),
    (b"a/b", TypeError, "consent: cap_id must be a str or a CapabilityId"),
    ("read", ValueError, "consent: capability id `read` must be `provider/capability` (missing `/`)"),
    ("/x", ValueError, "consent: capability id `/x` has an empty provider or capability"),
])
def test_a_bad_cap_id_fails_before_the_file_is_touched(tmp_path, cap_id, error, message):
    path = tmp_path / "d" / "mcp-pins.json"
    with pytest.raises(error) as e:
        PinStore(path).approve(cap_id)
    assert str(e.value) == message
    # The awaitable verbs raise from the call itself, before any awaitable (or event loop).
    with pytest.raises(error) as e:
        AsyncPinStore(path).approve(cap_id)
    assert str(e.value) == message
    assert not (tmp_path / "d").exists()


def test_an_awaitable_verb_needs_a_running_loop(store_path):
    with pytest.raises(RuntimeError):
        AsyncPinStore(store_path).approve("a/b")


def test_paths_and_representations(tmp_path):
    store = PinStore(tmp_path / "p.json")
    assert store.path == str(tmp_path / "p.json")
    assert repr(AsyncPinStore("/tmp/p.json")) == "AsyncPinStore(path='/tmp/p.json')"
    assert repr(PinStore(path="/tmp/p.json")) == "PinStore(path='/tmp/p.json')"
    assert PinStore(os.fsdecode(b"/tmp/\xff.json")).path == "/tmp/\ufffd.json"
    for bad in (5, b"/tmp/p.json", None):
        with pytest.raises(TypeError, match="path"):
            PinStore(bad)
        with pytest.raises(TypeError, match="path"):
            AsyncPinStore(bad)


def test_work_starts_when_the_method_is_called(store_path):
    async def run():
        pending = AsyncPinStore(store_path).approve("a/b")  # never awaited
        for _ in range(200):
            if PinStore(store_path).is_approved("a/b"):
                return pending
            await asyncio.sleep(0.01)
        raise AssertionError("the approval never landed")
    asyncio.run(run())


def test_a_change_waits_for_another_process_holding_the_lock(store_path, peer):
    peer.hold_lock(0.1)
    start = time.monotonic()
    assert PinStore(store_path).approve("a/b") is True
    waited = time.monotonic() - start
    released, _ = peer.finish()
    assert time.monotonic() >= released and waited >= 0.09


def test_an_awaited_change_waits_for_the_lock_without_blocking_the_loop(store_path, peer):
    async def run():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.005)
                ticks += 1

        t = asyncio.ensure_future(ticker())
        peer.hold_lock(0.2)
        assert await AsyncPinStore(store_path).approve("a/b") is True
        t.cancel()
        return ticks
    assert asyncio.run(run()) >= 10
    peer.finish()


def test_a_cancelled_change_waiting_for_the_lock_changes_nothing(store_path, peer):
    async def run():
        peer.hold_lock(0.3)
        task = asyncio.ensure_future(AsyncPinStore(store_path).approve("a/b"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(run())
    peer.finish()
    time.sleep(0.1)
    assert not store_path.exists()
    assert PinStore(store_path).approve("c/d") is True  # the lock was let go


APPROVER = """
import sys, vyx
store = vyx.PinStore(sys.argv[1])
sys.stdin.readline()  # both start together
for i in range(25):
    assert store.approve(f"{sys.argv[2]}/{i}")
"""


def test_two_processes_approving_at_once_both_keep_their_changes(store_path):
    procs = [subprocess.Popen([sys.executable, "-c", APPROVER, str(store_path), who], stdin=subprocess.PIPE, text=True)
             for who in ("left", "right")]
    time.sleep(0.3)  # both imported
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    assert [p.wait(60) for p in procs] == [0, 0]
    approved = PinStore(store_path).approved()
    assert len(approved) == 50 and {a.split("/")[0] for a in approved} == {"left", "right"}


KEPT_APPROVER = """
import sys, vyx
store = vyx.PinStore(sys.argv[1])
for i in range(100000):
    store.approve(f"{sys.argv[2]}/{i}")
    print(i, flush=True)
"""


def test_approvers_killed_mid_write_leave_a_whole_store_with_every_approval_they_reported(store_path):
    reported = []
    for who, delay in (("a", 0.3), ("b", 0.45), ("c", 0.6)):
        p = subprocess.Popen([sys.executable, "-c", KEPT_APPROVER, str(store_path), who], stdout=subprocess.PIPE,
                             text=True)
        time.sleep(delay)
        p.kill()
        reported += [f"{who}/{i}" for i in p.communicate()[0].split()]
        approved = set(PinStore(store_path).approved())  # readable after every kill
        assert [r for r in reported if r not in approved] == []
    assert reported


def test_signature_mistakes_name_the_verb(store_path):
    with pytest.raises(TypeError, match="approve"):
        PinStore(store_path).approve()
    with pytest.raises(TypeError, match="state"):
        AsyncPinStore(store_path).state(cap_id="a/b", extra=1)
    with pytest.raises(TypeError, match="list"):
        PinStore(store_path).list("a/b")


def make_lock_file(path, mode):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    os.fchmod(fd, mode)
    os.close(fd)


@pytest.mark.parametrize("before", [None, 0o644, 0o666], ids=["made here", "0644", "0666"])
def test_no_other_account_can_open_the_lock_and_so_hold_up_every_change(verbs, before):
    # In a directory others may enter, a lock file they can open is one they can hold for good.
    with open_directory() as d:
        path = d / "mcp-pins.json"
        if before is not None:  # left by an earlier build
            make_lock_file(f"{path}.lock", before)
        verbs.__init__(path)
        assert verbs("approve", "1/a") is True
        assert_only_the_owner_can_lock(f"{path}.lock")
        assert verbs("approved") == ["1/a"]


def test_a_full_or_read_only_file_system_refuses_the_change_and_keeps_the_store(tmp_path, verbs):
    with tmpfs(tmp_path / "mnt") as mnt:
        path = mnt / "pins" / "mcp-pins.json"
        verbs.__init__(path)
        kept = [f"1/tool_{i:02d}_" + "x" * 200 for i in range(24)]
        for cap in kept:
            verbs("approve", cap)
        before = path.read_bytes()
        assert len(before) > 6000  # more than the room left below: the save fails part way
        for room in (0, 4096):
            with filled(mnt, room):
                with pytest.raises(vyx.PinsError, match=f"^pins: pin store I/O error at {re.escape(str(path))}: "
                                                        "No space left on device$"):
                    verbs("approve", "2/new")
                assert path.read_bytes() == before
                assert sorted(os.listdir(path.parent)) == ["mcp-pins.json", "mcp-pins.json.lock"]  # no temporary file
                assert verbs("approved") == kept
        with read_only(mnt):
            with pytest.raises(vyx.PinsError, match=f"^pins: pin store I/O error at {re.escape(str(path))}.lock: "
                                                    "Read-only file system$"):
                verbs("reject", kept[0])
            assert verbs("approved") == kept and verbs("state", kept[0]) == "approved"
        assert verbs("approve", "2/new") is True  # room again, and writable
        assert verbs("approved") == sorted(kept + ["2/new"])


def test_the_first_change_removes_what_saves_killed_in_gone_processes_left(tmp_path, verbs):
    verbs.__init__(tmp_path / "mcp-pins.json")
    with leftovers_of_killed_saves(tmp_path, "mcp-pins") as (remove, keep):
        assert verbs("approve", "1/a") is True
        assert sorted(os.listdir(tmp_path)) == sorted(keep + ["mcp-pins.json", "mcp-pins.json.lock"])


def test_a_request_that_would_take_the_store_past_the_read_limit_is_refused_and_the_store_kept(store_path):
    """A model may offer any id to `request`: one long enough to pass the 256 MiB a read takes
    must not write a store that no later read accepts, which would lose every approval in it."""
    store = PinStore(store_path)
    assert store.approve("31/read_file") is True
    before = pathlib.Path(store_path).read_bytes()
    with pytest.raises(vyx.PinsError, match=f"^pins: pin store I/O error at {re.escape(str(store_path))}: saving would "
                                            f"make {re.escape(str(store_path))} larger than the limit of 268435456 "
                                            "bytes, so it was left as it was$"):
        store.request("31/" + "t" * (256 << 20))
    assert pathlib.Path(store_path).read_bytes() == before
    assert sorted(os.listdir(os.path.dirname(store_path))) == ["mcp-pins.json", "mcp-pins.json.lock"]
    assert store.approved() == ["31/read_file"] and store.request("31/write_file") == "pending"
