"""A redis-server that writes every command to its append-only file before it answers
(appendfsync always) is killed (SIGKILL) under a stream of publishes and a reading consumer,
and started again on the same files: every event of a flush that succeeded is still there and
read once, whatever its size; a flush or a poll meanwhile fails naming the cause within its
time-outs, and both carry on by themselves once the server is back."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import vyx
from conftest import wait_for

SHARDS = 4
COMMAND_TIMEOUT_MS = 1000
FLUSH_TIMEOUT_MS = 3000


class DurableServer:
    """redis-server on a Unix socket of a directory of its own, with an append-only file synced
    on every write; kill() ends it at once and start() brings it back on the same files."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vyx-aof-")
        self.socket_path = os.path.join(self.dir, "redis.sock")
        self.url = "unix://" + self.socket_path
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", self.socket_path, "--unixsocketperm", "700",
             "--dir", self.dir, "--save", "", "--appendonly", "yes", "--appendfsync", "always",
             "--daemonize", "no", "--logfile", os.path.join(self.dir, "redis.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        assert wait_for(lambda: self.ping(), 10), "redis-server did not come up"

    def ping(self):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(self.socket_path)
                s.sendall(b"*1\r\n$4\r\nPING\r\n")
                return s.recv(64).startswith(b"+PONG")
        except OSError:
            return False

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def durable():
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    s = DurableServer()
    yield s
    s.close()


class Traffic:
    """A publisher thread ingesting groups of numbered events and flushing after each, noting
    which groups a flush confirmed; a consumer thread polling from its cursor."""

    def __init__(self, bus, group, filler):
        self.bus, self.group, self.filler = bus, group, filler
        self.running = True
        self.confirmed = []  # (first number, time the flush returned)
        self.flush_failures, self.poll_failures = [], []
        self.longest_flush = self.longest_poll = 0.0
        self.read = []
        self.cursor = None
        self.threads = [threading.Thread(target=self.publish), threading.Thread(target=self.consume)]

    def publish(self):
        first = 0
        while self.running:
            events = [json.dumps({"n": n, "p": self.filler}) for n in range(first, first + self.group)]
            assert self.bus.ingest_raw_batch(events) == self.group
            started = time.monotonic()
            try:
                self.bus.flush()
                self.confirmed.append((first, time.monotonic()))
            except RuntimeError as e:
                self.flush_failures.append(str(e))
            self.longest_flush = max(self.longest_flush, time.monotonic() - started)
            first += self.group
            time.sleep(0.005)

    def poll_once(self):
        started = time.monotonic()
        try:
            page = self.bus.poll(1000, cursor=self.cursor)
            for e in page.events:
                record = e.parse()
                assert record["p"] == self.filler, "an event cut or changed"
                self.read.append(record["n"])
            self.cursor = page.next_id or self.cursor
            return len(page)
        except RuntimeError as e:
            self.poll_failures.append(str(e))
            return -1
        finally:
            self.longest_poll = max(self.longest_poll, time.monotonic() - started)

    def consume(self):
        while self.running:
            self.poll_once()
            time.sleep(0.005)

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()


@pytest.mark.parametrize("group,size", [(50, 20), (4, 1 << 20)], ids=["small", "1MiB"])
def test_every_confirmed_event_outlives_a_crash_of_a_server_that_syncs_each_write(durable, stream_prefix, group, size):
    bus = vyx.Vyx(num_shards=SHARDS, redis_url=durable.url, redis_prefix=stream_prefix,
                  redis_command_timeout_ms=COMMAND_TIMEOUT_MS, flush_timeout_ms=FLUSH_TIMEOUT_MS)
    traffic = Traffic(bus, group, "x" * size)
    try:
        traffic.start()
        assert wait_for(lambda: len(traffic.confirmed) >= 10 and len(traffic.read) >= 5 * group)
        durable.kill()  # mid-publish and mid-poll
        time.sleep(0.5)
        durable.start()
        back = time.monotonic()
        assert wait_for(lambda: len([1 for _, at in traffic.confirmed if at > back + 0.5]) >= 5, 20), \
            "the publisher did not carry on"
        traffic.stop()

        assert traffic.longest_flush < FLUSH_TIMEOUT_MS / 1000 + 1.0
        assert traffic.longest_poll < COMMAND_TIMEOUT_MS / 1000 + 1.0
        for text in traffic.flush_failures:
            assert text.startswith(("flush: connection error: ", "flush: transient error: ",
                                    "flush: fatal error: ")), text
        for text in traffic.poll_failures:
            assert text.startswith("adapter error: "), text

        # The consumer, from the cursor it had when the server died, reads every confirmed event:
        # those before the crash, which the file kept, and those after; a repeat only of an event
        # the bus said it could not confirm.
        bus.flush()
        assert wait_for(lambda: traffic.poll_once() == 0)
        read = set(traffic.read)
        missing = [first for first, _ in traffic.confirmed if not set(range(first, first + group)) <= read]
        assert not missing
        assert len(traffic.read) - len(read) <= bus.stats().events_unconfirmed
    finally:
        traffic.running = False
        bus.shutdown()
