"""A VyxDb's persistent directory, and the directory of one model inside it, in each damaged
form: opened in a child process under a time and memory limit, it either opens (a missing or
empty directory is made or filled) or fails with an error naming the path, and never crashes,
hangs or reads a file it finds in the directory's place."""

import os
import resource
import shutil
import subprocess
import sys

import pytest

OPEN = r'''
import sys, vyx
try:
    db = vyx.VyxDb.open(origin_hash=1, persistent_dir=sys.argv[1], persistent=True, with_tasks=True,
                        with_memories=True)
    db.close()
    print("opened")
except vyx.ZuzoveError as e:
    print(e)
'''


def open_in_child(directory):
    def limits():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    r = subprocess.run([sys.executable, "-c", OPEN, str(directory)], capture_output=True, text=True, timeout=30,
                       preexec_fn=limits)
    assert r.returncode == 0, f"the child ended with {r.returncode}: {r.stderr[-2000:]}"
    return r.stdout.strip()


def put(path, form):
    if form == "missing":
        return
    if form in ("an empty directory", "mode 0777", "owned by nobody"):
        path.mkdir()
        if form == "mode 0777":
            path.chmod(0o777)
        if form == "owned by nobody":
            if os.geteuid() != 0:
                pytest.skip("giving a directory to another account needs root")
            os.chown(path, 65534, 65534)
        return
    if form == "garbage":
        path.write_bytes(bytes(range(256)))
    elif form == "an empty file":
        path.write_bytes(b"")
    elif form == "a 64 GiB sparse file":
        with open(path, "wb") as f:
            f.truncate(64 << 30)
    elif form == "a FIFO":
        os.mkfifo(path)
    else:
        os.symlink(form.removeprefix("a symbolic link to "), path)


OPENS = ["missing", "an empty directory", "mode 0777", "owned by nobody"]
REFUSED = ["garbage", "an empty file", "a 64 GiB sparse file", "a FIFO", "a symbolic link to /etc/passwd",
           "a symbolic link to /dev/zero"]


@pytest.mark.parametrize("form", OPENS + REFUSED)
@pytest.mark.parametrize("where", ["db", "db/zuzove/tasks"])
def test_a_damaged_directory_opens_or_is_refused_by_name(tmp_path, where, form):
    db = tmp_path / "db"
    if where != "db":
        assert open_in_child(db) == "opened"
        shutil.rmtree(tmp_path / where)
    target = tmp_path / where
    put(target, form)
    got = open_in_child(db)
    if form in OPENS:
        assert got == "opened"
    else:
        assert str(target) in got and "Not a directory" in got, got
