"""The private redis-server's pause holds: a server the fixture stopped stays stopped until the
fixture resumes it, whatever happens to the processes around the test."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import _fixture_program


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_a_paused_server_stays_stopped_when_the_job_that_started_it_ends():
    """The kernel continues (SIGCONT) every stopped process of a process group that is left
    orphaned, as one is when the shell job around a test run ends while the test goes on in the
    background. A server stopped inside the test's own group was continued by that, and a flush
    meant to fail against it succeeded."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    release_read, release_write = os.pipe()
    # A job of its own (a new process group) that starts the fixture, which inherits this test's
    # pipes, and ends once told to.
    job = subprocess.Popen(
        [sys.executable, "-c",
         "import os, subprocess, sys; subprocess.Popen([sys.argv[1]]); os.read(int(sys.argv[2]), 1)",
         _fixture_program(), str(release_read)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, pass_fds=(release_read,), process_group=0)
    os.close(release_read)
    server_pid = None
    try:
        ready = job.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        server_pid = int(dict(f.split("=", 1) for f in ready[1:])["pid"])

        job.stdin.write("pause\n")
        job.stdin.flush()
        assert job.stdout.readline().strip() == "ok"
        assert process_state(server_pid) == "T"  # "ok" comes once the server has stopped

        os.close(release_write)
        release_write = None
        assert job.wait(timeout=10) == 0
        assert process_state(server_pid) == "T"

        job.stdin.write("resume\n")
        job.stdin.flush()
        assert job.stdout.readline().strip() == "ok"
        assert process_state(server_pid) != "T"
    finally:
        if release_write is not None:
            os.close(release_write)
        job.stdin.close()  # the fixture stops the server at the end of its input
        if job.stdout.readline().strip() != "ok" and server_pid is not None:
            # The fixture is gone: the server it left behind is ended here.
            try:
                os.kill(server_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        job.stdout.close()
        job.wait(timeout=10)
