"""A redis-server that goes away under a stream of publishes and a reading consumer: killed with
or without what it last saved, restarted cleanly, or stopped (SIGSTOP), over its Unix socket and
over TCP. Every flush either succeeds, and then its events are read back, or fails naming the
cause, within its time-outs; the consumer carries on from its cursor once the server is back;
a bus waiting for its server costs no processor time."""

import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

import vyx
from conftest import RedisServer, flushes, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from settled import settled  # noqa: E402

SHARDS = 4
COMMAND_TIMEOUT_MS = 300
FLUSH_TIMEOUT_MS = 1500
CONNECT_TIMEOUT_S = 5.0


@pytest.fixture(params=["unix", "tcp"])
def server(request):
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    s = RedisServer(tcp=True)
    s.bus_url = s.url if request.param == "unix" else s.tcp_url
    yield s
    s.resume()
    s.stop()


def open_bus(server, prefix):
    return vyx.Vyx(num_shards=SHARDS, redis_url=server.bus_url, redis_prefix=prefix,
                   redis_command_timeout_ms=COMMAND_TIMEOUT_MS, flush_timeout_ms=FLUSH_TIMEOUT_MS)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class Publisher(threading.Thread):
    """Ingests numbered events 50 at a time and flushes after each group, noting which groups a
    flush confirmed, the failures and how long each flush took."""

    def __init__(self, bus):
        super().__init__()
        self.bus = bus
        self.running = True
        self.confirmed = []  # (first number, time the flush returned)
        self.failures = []
        self.longest = 0.0
        self.next = 0

    def run(self):
        while self.running:
            first = self.next
            self.next += 50
            assert self.bus.ingest_raw_batch([f'{{"n":{n}}}' for n in range(first, first + 50)]) == 50
            started = time.monotonic()
            try:
                self.bus.flush()
                self.confirmed.append((first, time.monotonic()))
            except RuntimeError as e:
                self.failures.append(str(e))
            self.longest = max(self.longest, time.monotonic() - started)
            time.sleep(0.005)


class Consumer(threading.Thread):
    """Polls from its cursor, keeping every event number it reads and the poll failures."""

    def __init__(self, bus):
        super().__init__()
        self.bus = bus
        self.running = True
        self.cursor = None
        self.read = []
        self.failures = []
        self.longest = 0.0

    def poll_once(self):
        started = time.monotonic()
        try:
            page = self.bus.poll(1000, cursor=self.cursor)
            self.read.extend(e.parse()["n"] for e in page.events)
            self.cursor = page.next_id or self.cursor
            return len(page)
        except RuntimeError as e:
            self.failures.append(str(e))
            return -1
        finally:
            self.longest = max(self.longest, time.monotonic() - started)

    def run(self):
        while self.running:
            self.poll_once()
            time.sleep(0.005)


def start_traffic(publisher, consumer):
    publisher.start()
    consumer.start()
    assert wait_for(lambda: len(publisher.confirmed) >= 10)


# What goes wrong with the server, and which confirmed events it still holds afterwards.
OUTAGES = [
    # A clean restart that saves and loads the data: every confirmed event stays.
    ("restart_saved", lambda s: s.restart_saved(), "all"),
    # A crash of a server with a persistence file: it comes back with what it last saved.
    ("crash_after_save", lambda s: (s.command("SAVE"), s.crash(), time.sleep(0.5), s.start_saved()), "saved"),
    # A crash with no persistence: what it held is gone.
    ("crash_without_data", lambda s: (s.kill(), time.sleep(0.5), s.start()), "none"),
    # A hung server, past the command and flush time-outs: nothing is lost.
    ("stopped", lambda s: (s.pause(), time.sleep(2.0), s.resume()), "all"),
]


@pytest.mark.parametrize("outage,kept", [o[1:] for o in OUTAGES], ids=[o[0] for o in OUTAGES])
def test_publishes_and_reads_carry_on_across_an_outage(server, stream_prefix, outage, kept):
    bus = open_bus(server, stream_prefix)
    publisher, consumer = Publisher(bus), Consumer(bus)
    try:
        start_traffic(publisher, consumer)
        before = time.monotonic()
        outage(server)
        back = time.monotonic()
        assert wait_for(lambda: publisher.confirmed and publisher.confirmed[-1][1] > back + 0.5)
        publisher.running = False
        publisher.join()
        consumer.running = False
        consumer.join()

        # Nothing waited past its time-out, and every failure says why.
        assert publisher.longest < FLUSH_TIMEOUT_MS / 1000 + 1.0
        assert consumer.longest < COMMAND_TIMEOUT_MS / 1000 + 1.0
        for text in publisher.failures:
            assert text.startswith(("flush: connection error: ", "flush: fatal error: ",
                                    "flush: transient error: ")), text
        for text in consumer.failures:
            assert text.startswith("adapter error: "), text

        # The consumer carries on from its cursor: it reads every event confirmed after the
        # server came back, and every event the server kept, each once unless its batch was
        # left unconfirmed and sent again.
        bus.flush()
        assert wait_for(lambda: consumer.poll_once() == 0)
        read = set(consumer.read)
        after = [first for first, at in publisher.confirmed if at > back]
        assert after
        missing = [first for first in after if not set(range(first, first + 50)) <= read]
        assert not missing
        if kept == "all":
            kept_groups = [first for first, _ in publisher.confirmed]
        else:
            kept_groups = [first for first, at in publisher.confirmed if at < before] if kept == "saved" else []
        assert not [first for first in kept_groups if not set(range(first, first + 50)) <= read]
        repeats = len(consumer.read) - len(read)
        assert repeats <= bus.stats().events_unconfirmed
    finally:
        publisher.running = consumer.running = False
        bus.shutdown()


def test_streams_deleted_under_a_running_consumer_are_read_on_from_the_cursor(server, stream_prefix):
    # The bus keeps no consumer group on the server: a consumer's place is its cursor. Deleting
    # every shard's stream under the traffic loses what they held, and no more: the events
    # confirmed after the deletion are all read, each once.
    bus = open_bus(server, stream_prefix)
    publisher, consumer = Publisher(bus), Consumer(bus)
    try:
        start_traffic(publisher, consumer)
        keys = [f"{stream_prefix}:shard:{i}" for i in range(SHARDS)]
        assert int(server.command("DEL", *keys)[1:]) > 0
        later = publisher.next  # the groups from here on are ingested after the deletion
        assert wait_for(lambda: len([first for first, _ in publisher.confirmed if first >= later]) >= 10)
        publisher.running = False
        publisher.join()
        consumer.running = False
        consumer.join()
        bus.flush()
        assert wait_for(lambda: consumer.poll_once() == 0)
        assert not publisher.failures and not consumer.failures
        read = set(consumer.read)
        assert len(consumer.read) == len(read)
        after = [first for first, _ in publisher.confirmed if first >= later]
        assert not [first for first in after if not set(range(first, first + 50)) <= read]
    finally:
        publisher.running = consumer.running = False
        bus.shutdown()


def test_construction_against_a_stopped_server_fails_within_the_connect_time_out(server, stream_prefix):
    server.pause()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as hung:
        open_bus(server, stream_prefix)
    assert CONNECT_TIMEOUT_S <= time.monotonic() - started < CONNECT_TIMEOUT_S + 2
    assert str(hung.value) == ("connection error: the server did not answer PING within the connect "
                               "timeout of 5000 ms")


def test_a_bus_waiting_for_its_server_costs_no_processor_time(server, stream_prefix):
    bus = open_bus(server, stream_prefix)
    try:
        bus.ingest_raw_batch(['{"n":0}'] * 10)
        bus.flush()
        server.kill()
        with pytest.raises(RuntimeError):
            bus.poll(10)  # the connection has seen the server go
        used = cpu_seconds()
        time.sleep(3)
        # Reconnection attempts back off to one a second: a few hundred microseconds in all.
        assert cpu_seconds() - used < 0.05
        server.start()
        assert wait_for(lambda: flushes(bus))
    finally:
        bus.shutdown()



def test_a_server_that_drops_every_new_connection_is_retried_with_back_off(server, stream_prefix):
    bus = open_bus(server, stream_prefix)
    # The test's own connection takes the one place the server is left with, so it turns every
    # reconnection of the bus away ("max number of clients reached") once it has taken it.
    held = socket.socket(socket.AF_UNIX)
    held.connect(server.socket_path)

    def command(*args):
        held.sendall(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a.encode()) for a in args))
        return held.recv(65536).decode()

    try:
        assert command("CONFIG", "SET", "maxclients", "1") == "+OK\r\n"
        assert command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes") == ":1\r\n"
        time.sleep(3)
        stats = dict(line.split(":", 1) for line in command("INFO", "stats").split("\r\n") if ":" in line)
        # 100, 200, 400 and 800 ms, then every second: not one attempt every 50 ms (60 in 3 s).
        assert int(stats["rejected_connections"]) <= 8
        assert command("CONFIG", "SET", "maxclients", "100") == "+OK\r\n"
        assert wait_for(lambda: flushes(bus))
    finally:
        held.close()
        bus.shutdown()


def test_batches_a_stopped_server_has_no_room_for_are_lost_and_the_rest_unconfirmed(private_redis, stream_prefix):
    bus = vyx.Vyx(num_shards=SHARDS, redis_url=private_redis.url, redis_prefix=stream_prefix,
                  redis_command_timeout_ms=200, flush_timeout_ms=20000, ring_buffer_capacity=1 << 16)
    payload = '{"pad":"' + "x" * 4000 + '"}'
    try:
        private_redis.pause()
        causes = []
        for i in range(3):  # 120 MB: more than the 64 MiB that may wait to be written
            if i == 2:
                time.sleep(1.1)  # the bound applies once the writer has been held up for a second
            bus.ingest_raw_batch([payload] * 10000)
            with pytest.raises(RuntimeError) as failed:
                bus.flush()
            causes.append(str(failed.value))
        assert "the server is not reading its requests: " in causes[-1]
        s = bus.stats()
        assert s.events_dropped > 0 and s.events_unconfirmed > 0
        assert s.events_dropped + s.events_unconfirmed == 30000
        # Resumed, the server carries out exactly the batches it was sent, and no other.
        private_redis.resume()
        assert wait_for(lambda: flushes(bus))
        assert private_redis.stored(stream_prefix, SHARDS) == s.events_unconfirmed
    finally:
        private_redis.resume()
        bus.shutdown()


def open_descriptors_and_threads():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def settled_descriptors_and_threads():
    return settled(open_descriptors_and_threads)


def test_twenty_kills_and_stops_leave_no_descriptor_or_thread_behind(server, stream_prefix):
    bus = open_bus(server, stream_prefix)
    publisher, consumer = Publisher(bus), Consumer(bus)
    try:
        start_traffic(publisher, consumer)
        before = settled_descriptors_and_threads()
        for i in range(20):
            if i % 2:
                server.pause()
                time.sleep(COMMAND_TIMEOUT_MS / 1000 * 2)
                server.resume()
            else:
                server.kill()
                time.sleep(0.2)
                server.start()
            back = time.monotonic()
            assert wait_for(lambda: publisher.confirmed and publisher.confirmed[-1][1] > back), i
        assert open_descriptors_and_threads() == before
        assert publisher.longest < FLUSH_TIMEOUT_MS / 1000 + 1.0
        assert consumer.longest < COMMAND_TIMEOUT_MS / 1000 + 1.0
    finally:
        publisher.running = consumer.running = False
        publisher.join()
        consumer.join()
        bus.shutdown()


def test_a_server_turned_read_only_replica_refuses_batches_by_its_own_words(server, stream_prefix):
    # A failover that leaves the bus on a replica: every write is refused, nothing is counted
    # confirmed that the server did not take, and writes go on once it is a primary again.
    bus = open_bus(server, stream_prefix)
    try:
        bus.ingest_raw_batch(['{"n":0}'] * 10)
        bus.flush()
        assert server.command("REPLICAOF", "127.0.0.1", "1") == b"+OK"
        bus.ingest_raw_batch(['{"n":1}'] * 10)
        with pytest.raises(RuntimeError) as refused:
            bus.flush()
        assert "READONLY You can't write against a read only replica." in str(refused.value)
        assert "10 events in " in str(refused.value) and "are lost" in str(refused.value)
        assert server.command("REPLICAOF", "NO", "ONE") == b"+OK"
        bus.ingest_raw_batch(['{"n":2}'] * 10)
        bus.flush()
        assert server.stored(stream_prefix, SHARDS) == 20
    finally:
        server.command("REPLICAOF", "NO", "ONE")
        bus.shutdown()


@pytest.mark.slow
def test_a_network_cut_to_the_server_is_recovered_from_soon_after_it_heals():
    # Every packet to the server dropped for 30 s (a cut link, a host gone without a reset):
    # the kernel backs its retransmissions off to tens of seconds, so a connection kept through
    # the cut would keep failing that long after the network came back.
    if shutil.which("redis-server") is None or shutil.which("nft") is None or os.geteuid() != 0:
        pytest.skip("needs redis-server, nft and root")
    namespace = f"vyx-cut-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    try:
        run = subprocess.run(["ip", "netns", "exec", namespace, sys.executable,
                              os.path.join(os.path.dirname(__file__), "partitioned_server.py"), "30"],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        outcome = json.loads(run.stdout.strip().splitlines()[-1])
    finally:
        subprocess.run(["ip", "netns", "del", namespace], check=True)
    assert outcome["causes"], "flushes succeeded through the cut"
    # A reconnection cut short by its time-out says so, not "Operation canceled".
    assert not [c for c in outcome["causes"] if "canceled" in c], outcome
    assert outcome["recovered_after_s"] is not None and outcome["recovered_after_s"] < 8, outcome
