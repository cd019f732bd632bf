"""Small file systems for the stores' tests: a tmpfs mounted for the test (unmounted in a
finaliser, also when the test fails), filled to within a few pages, remounted read-only, and
the check that another account cannot open a lock file (whoever opens one can hold its lock
for as long as it likes)."""

import contextlib
import errno
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import pytest


@contextlib.contextmanager
def tmpfs(point, size="256k"):
    """A tmpfs of `size` mounted at `point` (made here); skips the test where it cannot be."""
    os.makedirs(point)
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(point)],
                                           capture_output=True).returncode != 0:
        pytest.skip("needs root to mount a tmpfs")
    try:
        yield point
    finally:
        subprocess.run(["umount", "-l", str(point)], check=True)


def replaced_files_held(point):
    """The removed files of the file system at `point` that this process still holds open."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed meanwhile (the listing's own descriptor, too)
        if target.startswith(f"{point}/") and target.endswith(" (deleted)"):
            held.append(target)
    return held


@contextlib.contextmanager
def filled(point, room=0):
    """Fills the file system at `point` with one file, leaving about `room` bytes; the file is
    removed again on leaving.

    A store closes the file its last save replaced on another thread once its callers have
    their answer, so that freeing it is off their path: that file's pages, freed after the
    filling, would leave room for the next save. The filling waits for those closes first."""
    deadline = time.monotonic() + 10
    while held := replaced_files_held(point):
        assert time.monotonic() < deadline, f"still open 10 s after their replacement: {held}"
        time.sleep(0.001)
    filler = os.path.join(point, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    size = 0
    try:
        while True:
            size += os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    os.ftruncate(fd, max(0, size - room))
    os.close(fd)
    try:
        yield
    finally:
        os.remove(filler)


@contextlib.contextmanager
def read_only(point):
    """The mounted file system at `point` remounted read-only, and read-write again on leaving.
    The remount needs no file open for writing there."""
    subprocess.run(["mount", "-o", "remount,ro", str(point)], check=True, capture_output=True)
    try:
        yield
    finally:
        subprocess.run(["mount", "-o", "remount,rw", str(point)], check=True)


# Exit 0: opened both; 3: the second refused while the first opened.
OPEN_AS_NOBODY = """
import os, sys
os.close(os.open(sys.argv[1], os.O_RDONLY))
try:
    os.close(os.open(sys.argv[2], os.O_RDONLY))
except PermissionError:
    sys.exit(3)
"""


@contextlib.contextmanager
def no_umask():
    """The process's umask cleared, so that only the modes a store asks for narrow its files."""
    old = os.umask(0)
    try:
        yield
    finally:
        os.umask(old)


@contextlib.contextmanager
def open_directory():
    """A directory every account may enter (mode 0755, under /tmp), removed on leaving: where
    another account could reach a store's files if their own modes let it."""
    d = tempfile.mkdtemp(prefix="vyx-open-")
    os.chmod(d, 0o755)
    try:
        yield pathlib.Path(d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def assert_only_the_owner_can_lock(path):
    """The lock file at `path` grants group and others nothing, and (where this runs as root)
    the account `nobody`, which opens a world-readable file beside it, cannot open it."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    assert mode & 0o077 == 0, f"{path}: mode {mode:04o}"
    if os.geteuid() != 0:
        return
    beside = f"{path}.readable"
    with open(beside, "w"):
        pass
    os.chmod(beside, 0o644)
    try:
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c",
                            OPEN_AS_NOBODY, beside, str(path)], capture_output=True, text=True)
    finally:
        os.remove(beside)
    assert r.returncode == 3, f"nobody could open {path} (exit {r.returncode}) {r.stderr}"


def gone_pid():
    """The id of a process that has exited (and been reaped)."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@contextlib.contextmanager
def leftovers_of_killed_saves(directory, stem, sequence=""):
    """Files beside a store as saves killed before their rename leave them
    ("<stem>.tmp.<pid><sequence>"), and others that only look like them. Yields (the names a save
    must remove, the names it must keep); a live process stands for a writer still at work and
    is ended on leaving."""
    alive = subprocess.Popen(["sleep", "600"])
    try:
        gone = [gone_pid() for _ in range(4)]
        remove = [f"{stem}.tmp.{gone[0]}{sequence}", f"{stem}.tmp.{gone[1]}{sequence}"]
        keep = [f"{stem}.tmp.{alive.pid}{sequence}",  # a writer that is still running
                f"{stem}.tmp.{gone[2]}{sequence}x",   # not a process id
                f"{stem}.tmp.-{gone[2]}{sequence}", f"other.tmp.{gone[2]}{sequence}",
                f"{stem}.tmp.{gone[2]}{sequence}",    # a symbolic link, not a file
                f"{stem}.tmp.{gone[3]}{sequence}"]    # a directory
        for name in remove + keep[:-2]:
            with open(os.path.join(directory, name), "wb") as f:
                f.write(b"\0" * (1 << 20))
        os.symlink("elsewhere", os.path.join(directory, keep[-2]))
        os.mkdir(os.path.join(directory, keep[-1]))
        yield remove, keep
    finally:
        alive.kill()
        alive.wait()


@contextlib.contextmanager
def ext4_image(workdir, size="32M", commit_secs=600):
    """An ext4 file system in a loop-mounted image under `workdir`, yielding (mount point, device
    name). Its journal commits every `commit_secs`: by default long enough that nothing reaches
    the disk during a test unless something flushes it; a second lets the journal commit names
    and sizes on its own while file data waits for its delayed allocation. Skips where it cannot
    be made (not root, no loop device)."""
    image, point = pathlib.Path(workdir) / "disk.img", pathlib.Path(workdir) / "disk"
    point.mkdir()
    if os.geteuid() != 0 or shutil.which("mkfs.ext4") is None:
        pytest.skip("needs root and mkfs.ext4 to make a file system")
    with open(image, "wb") as f:
        f.truncate(int(size[:-1]) << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True)
    mounted = subprocess.run(["mount", "-o", f"loop,errors=remount-ro,commit={commit_secs}", str(image), str(point)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a loop device: {mounted.stderr.decode().strip()}")
    source = subprocess.run(["findmnt", "-n", "-o", "SOURCE", str(point)], capture_output=True, text=True)
    try:
        yield point, os.path.basename(source.stdout.strip())
    finally:
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


def cut_power(point, device):
    """What a power loss leaves of the ext4 at `point`: the journal is aborted where it stands
    (what was not committed is gone), and the file system is mounted again from its image."""
    with open(f"/sys/fs/ext4/{device}/trigger_fs_error", "w") as f:
        f.write("power cut by a test")
    image = pathlib.Path(point).parent / "disk.img"
    subprocess.run(["umount", str(point)], check=True)
    subprocess.run(["mount", "-o", "loop,commit=600", str(image), str(point)], check=True)
