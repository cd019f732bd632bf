"""Run inside a network namespace of its own (only its loopback): a redis-server on a loopback
TCP port and a bus writing to it, then every packet to and from the port dropped (nft, in this
namespace only) for PARTITION_S seconds, as a network cut would, and let through again. Prints
one JSON line: how long after the cut ended the first flush succeeded (null: none within 60 s),
and the causes the flushes gave during the cut."""

import json
import os
import subprocess
import sys
import tempfile
import time

import vyx

PORT = 6399
partition_s = float(sys.argv[1])
data = tempfile.mkdtemp(prefix="vyx-partition-")
server = subprocess.Popen(["redis-server", "--port", str(PORT), "--bind", "127.0.0.1", "--dir", data, "--save", "",
                           "--appendonly", "no"], stdout=subprocess.DEVNULL)


def nft(*args):
    subprocess.run(["nft"] + list(args), check=True)


def flush_now(bus):
    bus.ingest_raw('{"n":1}')
    try:
        bus.flush()
        return None
    except RuntimeError as e:
        return str(e)


try:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    bus = None
    deadline = time.monotonic() + 10
    while bus is None:
        try:
            bus = vyx.Vyx(num_shards=2, redis_url=f"redis://127.0.0.1:{PORT}", redis_prefix="cut",
                          redis_command_timeout_ms=300, flush_timeout_ms=1500)
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    assert flush_now(bus) is None
    nft("add", "table", "inet", "cut")
    nft("add", "chain", "inet", "cut", "in", "{ type filter hook input priority 0 ; }")
    nft("add", "rule", "inet", "cut", "in", "tcp", "dport", str(PORT), "drop")
    nft("add", "rule", "inet", "cut", "in", "tcp", "sport", str(PORT), "drop")
    causes = set()
    cut_ends = time.monotonic() + partition_s
    while time.monotonic() < cut_ends:
        cause = flush_now(bus)
        if cause:
            causes.add(cause.split(";")[0])
        time.sleep(0.05)
    nft("delete", "table", "inet", "cut")
    healed = time.monotonic()
    recovered = None
    while time.monotonic() < healed + 60:
        if flush_now(bus) is None:
            recovered = time.monotonic() - healed
            break
        time.sleep(0.05)
    print(json.dumps({"recovered_after_s": recovered, "causes": sorted(causes)}), flush=True)
    bus.shutdown()
finally:
    server.kill()
    server.wait()
