"""Fixtures of the bus tests: a private redis-server, so that polls have events to return."""

import itertools
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest


class RedisServer:
    def __init__(self, directory):
        self.directory = directory
        self.socket_path = os.path.join(directory, "redis.sock")
        self.url = f"unix://{self.socket_path}"
        self.start()

    def start(self):
        """Starts the server (again) on the same socket, with no data."""
        self.process = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", self.socket_path, "--save", "",
             "--appendonly", "no", "--dir", self.directory],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.answers():
                return
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("redis-server did not come up")

    def answers(self):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(self.socket_path)
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False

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
        self.process.kill()
        self.process.wait()

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)

    def stop(self):
        self.process.terminate()
        self.process.wait()


@pytest.fixture(scope="session")
def redis():
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    directory = tempfile.mkdtemp(prefix="vyx-py-redis-")
    server = RedisServer(directory)
    yield server
    server.stop()
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def private_redis():
    """A redis-server of the test's own, which the test may pause (SIGSTOP) and resume."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    directory = tempfile.mkdtemp(prefix="vyx-py-redis-")
    server = RedisServer(directory)
    yield server
    server.resume()
    server.stop()
    shutil.rmtree(directory, ignore_errors=True)


_prefixes = itertools.count()


@pytest.fixture
def stream_prefix():
    """A stream key prefix of its own for each test, so that tests never see each other's events."""
    return f"t{os.getpid()}-{next(_prefixes)}"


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
