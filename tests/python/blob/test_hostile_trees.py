"""Directory transfer against a file system that changes or refuses under it: a tree whose
directory is swapped for a link while it is stored, a file rewritten in place while it is read,
a file too large to be a blob, and destinations that are full or read-only."""

import ctypes
import mmap
import os
import pathlib
import subprocess
import threading
import time

import pytest

import _vyx
from blob_helpers import small_ref
from test_transfer import connected_pair


@pytest.fixture(scope="module")
def nodes():
    a, b = connected_pair()
    store_a = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "a")
    _vyx.serve_blob_transfer(a, store_a)
    _vyx.serve_blob_transfer(b, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "b"))
    yield a, b, store_a
    for n in (a, b):
        n.shutdown()


def test_a_directory_swapped_for_a_link_during_a_store_never_leads_outside_the_root(nodes, tmp_path):
    a, _, store = nodes
    src, outside, held = tmp_path / "src", tmp_path / "outside", tmp_path / "held"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f").write_bytes(b"public")
    outside.mkdir()
    (outside / "f").write_bytes(b"SECRET")
    (outside / "only-outside").write_bytes(b"SECRET")
    secret = small_ref(b"SECRET").hash.hex().encode()
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            os.rename(src / "sub", held)
            os.symlink(outside, src / "sub")
            os.unlink(src / "sub")
            os.rename(held, src / "sub")

    swapper = threading.Thread(target=swap)
    swapper.start()
    stored, leaked, errors = 0, [], set()
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                manifest = store.fetch(_vyx.store_dir(a, store, str(src)))
            except _vyx.TransferError as e:
                errors.add(str(e))
                continue
            stored += 1
            if secret in manifest or b"only-outside" in manifest:
                leaked.append(manifest)
    finally:
        stop.set()
        swapper.join()
    assert stored > 0
    assert leaked == []
    # A swap the call runs into names the entry it could not reach.
    assert all(e.startswith(f"dir transfer io: {src}/sub") for e in errors), errors


class FirstRead:
    """Calls `act` from a thread when the file at `path` is first read (an inotify access
    event), so that a rewrite lands while a store is in the middle of reading it."""

    IN_ACCESS = 0x1

    def __init__(self, path, act):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        assert self.fd >= 0 and libc.inotify_add_watch(self.fd, bytes(path), self.IN_ACCESS) >= 0
        self.thread = threading.Thread(target=lambda: (os.read(self.fd, 4096), act()))
        self.thread.start()

    def close(self):
        self.thread.join(timeout=30)
        os.close(self.fd)


CHUNK = 4 << 20


def test_a_file_rewritten_in_place_during_its_read_is_stored_as_its_new_version(nodes, tmp_path):
    a, b, store = nodes
    size = 6 * CHUNK
    # On a loaded machine the watch's thread can wake only once the store has read the file
    # whole: the old version is then stored whole, as it should be, and the race is tried again.
    for attempt in range(5):
        src = tmp_path / f"src{attempt}"
        src.mkdir()
        (src / "f").write_bytes(b"A" * size)
        fd = os.open(src / "f", os.O_WRONLY)

        def rewrite():  # the tail first, while the read is still at the head: read once, a mix
            os.pwrite(fd, b"B" * CHUNK, size - CHUNK)
            os.pwrite(fd, b"B" * (size - CHUNK), 0)

        watch = FirstRead(src / "f", rewrite)
        try:
            ref = _vyx.store_dir(a, store, str(src))
        finally:
            watch.close()
            os.close(fd)
        dest = tmp_path / f"dest{attempt}"
        _vyx.fetch_dir(b, a.node_id, ref, str(dest))
        data = (dest / "f").read_bytes()
        # Counted, not compared as bytes: pytest's report of two unequal 24 MiB values diffs them
        # for longer than the entry's time-out, and says nothing meanwhile.
        olds = data.count(b"A")
        assert len(data) == size and olds in (0, size), \
            f"stored {len(data)} bytes, a mix: {olds} of the old version, the first at {data.find(b'A')}"
        if olds == 0:
            return
    pytest.fail("in every attempt the rewrite landed only after the store had read the file")


def test_a_file_under_one_long_write_when_its_read_begins_is_never_stored_as_a_mix(nodes, tmp_path):
    """One pwrite() rewrites the file from a source the kernel has to fetch from the disk a page
    at a time (its cache dropped, read-ahead off), so the write lasts for most of a second. Its
    times are stamped once, as it begins, before the store first looks at the file; the store's
    reads then run past it and see the same times after as before. The write lands 2 MiB at a
    time, and on a loaded machine none for longer than the store takes to read the file twice:
    the store waits for the write to end before its second read."""
    a, _, _ = nodes
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "long-write")  # let go with the test's versions
    size = 16 * CHUNK
    old = b"A" * size
    source = tmp_path / "source"
    with open(source, "wb") as f:
        f.write(os.urandom(size))
        os.fsync(f.fileno())
    new = source.read_bytes()
    src = tmp_path / "src"
    src.mkdir()
    # A store that began while the write was still far from done: on a machine whose disk
    # serves the source faster than the store reads, every write ends first.
    for attempt in range(4):
        with open(src / "f", "wb") as f:
            f.write(old)
            os.fsync(f.fileno())
        source_fd = os.open(source, os.O_RDONLY)
        os.posix_fadvise(source_fd, 0, 0, os.POSIX_FADV_DONTNEED)
        pages = mmap.mmap(source_fd, size, prot=mmap.PROT_READ)
        pages.madvise(mmap.MADV_RANDOM)
        fd = os.open(src / "f", os.O_WRONLY)
        writer = threading.Thread(target=os.pwrite, args=(fd, pages, 0))
        writer.start()
        with open(src / "f", "rb") as probe:  # until the first of the new bytes are in place
            while writer.is_alive() and os.pread(probe.fileno(), 4096, 0) == old[:4096]:
                time.sleep(0.0002)
        data, error = None, None
        under_way = writer.is_alive()
        try:
            ref = _vyx.store_dir(a, store, str(src))
            manifest = store.fetch(ref)
            # The tree's one entry ends with the file's BlobRef, which starts with its magic bytes.
            data = store.fetch(_vyx.BlobRef.from_encoded(manifest[manifest.index(b"\xb0\xb1\xb2\xb3"):]))
        except _vyx.TransferError as e:
            error = str(e)
        writer.join()
        os.close(fd)
        pages.close()
        os.close(source_fd)
        if error is not None:
            assert error == f"dir transfer io: {src}/f: changed while it was read, 3 times in a row"
        else:
            whole = data == old or data == new  # not compared in the assert: pytest would diff them
            assert whole, f"stored a mix of {len(data)} bytes: {data.count(b'A')} of them old"
        if under_way:
            return
    pytest.skip("every write ended before the store began")


class StalledSource:
    """`size` bytes to write from, of which the first `landed` are b"B" and the rest pages a
    userfaultfd keeps missing: one write(2) from it lands `landed` bytes and then nothing, still
    holding the file, until `release` lets the rest in (as zeros)."""

    SYSCALL = {"x86_64": 323, "aarch64": 282}
    UFFDIO_API, UFFDIO_REGISTER, MISSING = 0xC018AA3F, 0xC020AA00, 1

    def __init__(self, size, landed):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.syscall.restype = ctypes.c_long
        number = self.SYSCALL.get(os.uname().machine)
        self.releasing = threading.Lock()
        self.fd = libc.syscall(number, os.O_CLOEXEC) if number else -1
        if self.fd < 0:  # unprivileged, it serves no fault met inside the kernel
            pytest.skip(f"no userfaultfd for the kernel's faults here: {os.strerror(ctypes.get_errno())}")
        self.pages = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        self.pages[:landed] = b"B" * landed
        start = ctypes.addressof(ctypes.c_char.from_buffer(self.pages)) + landed
        api = (ctypes.c_uint64 * 3)(0xAA, 0, 0)
        register = (ctypes.c_uint64 * 4)(start, size - landed, self.MISSING, 0)
        assert libc.ioctl(self.fd, ctypes.c_ulong(self.UFFDIO_API), api) == 0, os.strerror(ctypes.get_errno())
        assert libc.ioctl(self.fd, ctypes.c_ulong(self.UFFDIO_REGISTER), register) == 0, os.strerror(ctypes.get_errno())

    def release(self):
        with self.releasing:  # called from the watch's thread, a timer and the test
            if self.fd >= 0:
                os.close(self.fd)
                self.fd = -1


@pytest.mark.parametrize("size, landed", [(192 << 10, 64 << 10), (6 * CHUNK, 2 << 20)], ids=["held", "streamed"])
def test_a_write_that_lands_nothing_between_the_two_reads_is_waited_for(nodes, tmp_path, size, landed):
    """The write lands its first bytes before the store begins and the rest only once the store
    has read the file: both of its reads see the same mix, and the times after them are the
    times before. The store waits for the write to end, then reads the file as it now is."""
    a, _, _ = nodes
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "stalled")
    (tmp_path / "f").write_bytes(b"A" * size)
    source = StalledSource(size, landed)
    fd = os.open(tmp_path / "f", os.O_WRONLY)
    writer = threading.Thread(target=os.pwrite, args=(fd, source.pages, 0))
    writer.start()
    late = threading.Timer(30, source.release)  # should the watch never fire: a failure, not a hang
    late.start()
    try:
        with open(tmp_path / "f", "rb") as probe:
            while os.pread(probe.fileno(), 1, 0) == b"A":
                time.sleep(0.001)
        watch = FirstRead(tmp_path / "f", lambda: (time.sleep(0.3), source.release()))
        try:
            ref = _vyx.store_dir(a, store, str(tmp_path))
        finally:
            watch.close()
    finally:
        late.cancel()
        source.release()
        writer.join()
        os.close(fd)
    manifest = store.fetch(ref)
    data = store.fetch(_vyx.BlobRef.from_encoded(manifest[manifest.index(b"\xb0\xb1\xb2\xb3"):]))
    assert data == b"B" * landed + bytes(size - landed), \
        f"stored {data.count(b'A')} old bytes, {data.count(b'B')} of the first landed, {data.count(0)} of the rest"


@pytest.mark.parametrize("size", [1 << 20, 6 * CHUNK], ids=["one-blob", "streamed"])
def test_a_file_that_changes_during_every_read_fails_the_store_naming_it(nodes, tmp_path, size):
    a, _, store = nodes
    (tmp_path / "calm").write_bytes(b"calm")
    f = tmp_path / "busy"
    f.write_bytes(b"A" * size)
    started, stop = threading.Event(), threading.Event()

    def rewrite():
        fd = os.open(f, os.O_WRONLY)
        versions = [b"A" * 65536, b"B" * 65536]
        while not stop.is_set():
            for offset in range(0, size, 65536):
                os.pwrite(fd, versions[offset // 65536 % 2], offset)
            versions.reverse()
            started.set()
        os.close(fd)

    writer = threading.Thread(target=rewrite)
    writer.start()
    started.wait()
    # On a loaded machine the writer can miss a whole read now and then, and a store may then
    # succeed: the file did not change during every read. Stores are tried for a while, so that
    # only a store that never notices fails here.
    error = None
    deadline = time.monotonic() + 20
    try:
        while time.monotonic() < deadline:
            try:
                _vyx.store_dir(a, store, str(tmp_path))
            except _vyx.TransferError as e:
                error = str(e)
                break
    finally:
        stop.set()
        writer.join()
    assert error == f"dir transfer io: {f}: changed while it was read, 3 times in a row"


def test_a_sparse_file_larger_than_a_blob_is_refused_before_it_is_read(nodes, tmp_path):
    a, _, store = nodes
    (tmp_path / "ok").write_bytes(b"fine")
    with open(tmp_path / "huge", "wb") as f:
        f.truncate((16 << 30) + 1)
    started = time.monotonic()
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.store_dir(a, store, str(tmp_path))
    assert str(e.value) == (f"dir transfer blob: blob backend error: {tmp_path}/huge: "
                            "payload exceeds the 16 GiB blob size cap")
    assert time.monotonic() - started < 5  # reading 16 GiB of holes takes far longer


def mounted_tmpfs(point, options):
    point.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(point)],
                                           capture_output=True).returncode != 0:
        pytest.skip("needs a tmpfs mount")
    yield point
    subprocess.run(["umount", "-l", str(point)], check=True)


@pytest.fixture
def small_mount(tmp_path):
    yield from mounted_tmpfs(tmp_path / "mnt", "size=1m")


@pytest.fixture
def few_inodes_mount(tmp_path):
    # Its root, the staging directory with its lock file and tree, three files and two links.
    yield from mounted_tmpfs(tmp_path / "mnt", "size=1m,nr_inodes=9")


def test_a_link_the_full_file_system_cannot_take_fails_the_fetch_naming_it(nodes, tmp_path, few_inodes_mount):
    a, b, store = nodes
    src = tmp_path / "src"
    src.mkdir()
    for i in range(3):
        (src / f"f{i}").write_bytes(b"x" * 100)
    for i in range(5):
        (src / f"l{i}").symlink_to("f0")
    token = _vyx.store_dir(a, store, str(src))
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_dir(b, a.node_id, token, str(few_inodes_mount / "dest"))
    assert str(e.value) == "dir transfer io: l2: No space left on device"
    assert os.listdir(few_inodes_mount) == []


@pytest.mark.parametrize("place, error", [
    ("full", "dir transfer io: big: No space left on device"),  # names the file it could not write
    ("read-only", "dir transfer io: {mnt}: Read-only file system"),
])
def test_a_fetch_to_a_full_or_read_only_place_fails_and_leaves_it_as_it_was(nodes, tmp_path, small_mount,
                                                                           place, error):
    a, b, store = nodes
    src = tmp_path / "src"
    src.mkdir()
    (src / "small").write_bytes(b"x" * 1000)
    (src / "big").write_bytes(os.urandom(3 << 20))  # more than the 1 MiB mount holds
    token = _vyx.store_dir(a, store, str(src))
    (small_mount / "old").mkdir()
    (small_mount / "old" / "keep").write_bytes(b"keep")
    if place == "read-only":
        subprocess.run(["mount", "-o", "remount,ro", str(small_mount)], check=True)
    for dest in (small_mount / "new", small_mount / "old"):
        with pytest.raises(_vyx.TransferError) as e:
            _vyx.fetch_dir(b, a.node_id, token, str(dest))
        assert str(e.value) == error.format(mnt=small_mount)
        assert os.listdir(small_mount) == ["old"]  # no staging tree left behind
        assert (small_mount / "old" / "keep").read_bytes() == b"keep"


def one_file_tree(nodes, tmp_path):
    """A stored tree of one file, and an empty directory to fetch it into."""
    a, _, store = nodes
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"fetched")
    at = tmp_path / "at"
    at.mkdir()
    return _vyx.store_dir(a, store, str(src)), at


@pytest.mark.parametrize("place", ["file", "fifo", "link to a file", "dangling link", "below a file"])
def test_a_fetch_onto_something_other_than_a_directory_is_refused_and_leaves_it(nodes, tmp_path, place):
    a, b, _ = nodes
    token, at = one_file_tree(nodes, tmp_path)
    dest = at / "dest"
    if place == "file":
        dest.write_bytes(b"the user's own file")
    elif place == "fifo":
        os.mkfifo(dest)
    elif place == "link to a file":
        (at / "target").write_bytes(b"the user's own file")
        dest.symlink_to("target")
    elif place == "dangling link":
        dest.symlink_to("nowhere")
    else:
        dest.write_bytes(b"the user's own file")
        dest = dest / "below"
    before = {p.name: (p.lstat().st_mode, p.read_bytes() if p.is_file() else None) for p in at.iterdir()}
    with pytest.raises(_vyx.TransferError) as e:
        _vyx.fetch_dir(b, a.node_id, token, str(dest))
    if place == "below a file":
        assert str(e.value) == f"dir transfer io: {dest}: Not a directory"
    else:
        assert str(e.value) == f"dir transfer io: {dest}: exists and is not a directory (only a directory is replaced)"
    assert {p.name: (p.lstat().st_mode, p.read_bytes() if p.is_file() else None) for p in at.iterdir()} == before


@pytest.mark.parametrize("length", [200, 255])
def test_a_destination_of_a_long_name_is_made_and_replaced(nodes, tmp_path, length):
    a, b, _ = nodes
    token, at = one_file_tree(nodes, tmp_path)
    dest = at / ("n" * length)
    for _ in range(2):  # made, then replaced
        _vyx.fetch_dir(b, a.node_id, token, str(dest))
        assert os.listdir(at) == [dest.name]
        assert (dest / "f").read_bytes() == b"fetched"
