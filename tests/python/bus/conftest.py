"""Fixtures of the bus tests: a private redis-server, so that polls have events to return."""

import itertools
import os
import shutil
import socket
import subprocess
import time

import pytest


def _fixture_program():
    """The tests' one redis-server fixture (tests/support/redis_fixture.cpp): named by
    VYX_REDIS_FIXTURE under ctest, else looked for in the default build directory."""
    program = os.environ.get("VYX_REDIS_FIXTURE")
    if program:
        return program
    root = os.environ.get("VYX_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))))
    return os.path.join(root, "build", "tests", "vyx_redis_fixture")


class RedisServer:
    """A private redis-server on a Unix socket (and with tcp also on a loopback port), run by
    the fixture program, which stops it when told to or when its input closes."""

    def __init__(self, tcp=False):
        program = _fixture_program()
        if not os.access(program, os.X_OK):
            raise RuntimeError(f"{program} is missing: build first (make build) or set VYX_REDIS_FIXTURE")
        self.process = subprocess.Popen([program] + (["--tcp"] if tcp else []), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if not line or line[0] != "ready":
            self.process.wait()
            raise RuntimeError("redis-server did not come up: " + " ".join(line))
        fields = dict(f.split("=", 1) for f in line[1:])
        self.pid = int(fields["pid"])
        self.socket_path = fields["socket"]
        self.url = fields["url"]
        self.tcp_url = f"redis://127.0.0.1:{fields['port']}" if tcp else None

    def _tell(self, what):
        self.process.stdin.write(what + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"redis fixture: {what}: {answer}")

    def command(self, *args):
        """Sends one command and returns the first line of the reply."""
        request = f"*{len(args)}\r\n".encode()
        for a in args:
            data = a if isinstance(a, bytes) else str(a).encode()
            request += b"$%d\r\n%s\r\n" % (len(data), data)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.socket_path)
            s.sendall(request)
            return s.recv(4096).split(b"\r\n", 1)[0]

    def stored(self, prefix, shards):
        """What the server holds of a bus: the sum of XLEN over its shard streams."""
        return sum(int(self.command("XLEN", f"{prefix}:shard:{i}")[1:]) for i in range(shards))

    def kill(self):
        """Ends the server at once (SIGKILL), as a crash would: its data is gone."""
        self._tell("kill")

    def crash(self):
        """Ends the server at once (SIGKILL), keeping what it last saved (SAVE)."""
        self._tell("crash")

    def start(self):
        """Starts the server again on the same socket, with no data."""
        self._tell("start")

    def start_saved(self):
        """Starts the server again loading what it last saved, as one with a persistence file
        comes back from a crash."""
        self._tell("start-saved")

    def restart_saved(self):
        """Shuts the server down saving its data, and starts it again loading it."""
        self._tell("restart-saved")

    def pause(self):
        self._tell("pause")

    def resume(self):
        self._tell("resume")

    def stop(self):
        if self.process.poll() is None:
            self._tell("quit")
            self.process.stdin.close()
            self.process.wait()
            self.process.stdout.close()


@pytest.fixture(scope="session")
def redis():
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    server = RedisServer()
    yield server
    server.stop()


@pytest.fixture
def private_redis():
    """A redis-server of the test's own, which the test may pause (SIGSTOP) and resume."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    server = RedisServer()
    yield server
    server.resume()
    server.stop()


_prefixes = itertools.count()


@pytest.fixture
def stream_prefix():
    """A stream key prefix of its own for each test, so that tests never see each other's events."""
    return f"t{os.getpid()}-{next(_prefixes)}"


def wait_for(predicate, limit=10.0):
    """Whether predicate() comes true within limit seconds."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def flushes(bus):
    """Whether a flush of bus succeeds now."""
    try:
        bus.flush()
        return True
    except RuntimeError:
        return False


def _poll_stored(bus, expected, limit=1000, **kwargs):
    """Flushes, then polls until `expected` events come back (or 5 s pass)."""
    bus.flush()
    deadline = time.monotonic() + 5
    while True:
        page = bus.poll(limit, **kwargs)
        if len(page) >= expected or time.monotonic() > deadline:
            return page
        time.sleep(0.01)


@pytest.fixture
def poll_stored():
    return _poll_stored


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: kills and restarts a link's peer process; a CTest entry of its own, labelled slow")
