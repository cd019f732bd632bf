"""The Deck console beside Python's own tools, three rounds, each figure as min / median / max.

1. status() of a snapshot with 1,000 daemons, 256 audit records and 2,048 log lines: the
   console's JSON writing (timed by bench_deck, which built that snapshot) plus the
   str the binding makes of the text, beside json.dumps of the same content held as Python
   dicts. Goal: at least 3x faster.
2. OperatorIdentity.sign_payload plus OperatorRegistry.verify of a 59-byte payload (the size
   of a thaw_cluster signing payload) beside python3-cryptography's Ed25519 sign and verify of
   the same bytes with keys built once. Goal: at least 1.0x.

Both sides of each pair run alternately as plain Python loops in one process."""

import json
import os
import statistics
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import vyx

ROUNDS = 3


def per_call_us(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls * 1e6


def rate(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return calls / (time.perf_counter() - start)


def line(name, values, unit, digits=1):
    print(f"{name:<58} min {min(values):>10.{digits}f}  median {statistics.median(values):>10.{digits}f}  "
          f"max {max(values):>10.{digits}f} {unit}")


def status_figures():
    raw = open(os.environ["VYX_DECK_SNAPSHOT"], "rb").read()
    content = json.loads(raw)
    assert len(content["daemons"]) == 1000 and len(content["admin_audit"]) == 256 and len(content["log_ring"]) == 2048
    console = [float(x) for x in os.environ["VYX_DECK_STATUS_US"].split(",")]
    calls = 50
    dumps, to_str, ours, ratios = [], [], [], []
    for r in range(ROUNDS):
        d = per_call_us(lambda: json.dumps(content, separators=(",", ":")), calls)
        s = per_call_us(lambda: raw.decode("utf-8"), calls)
        dumps.append(d)
        to_str.append(s)
        ours.append(console[r] + s)
        ratios.append(d / (console[r] + s))
    print(f"status() text: {len(raw)} bytes of JSON")
    line("console JSON of the published snapshot (C++, per call)", console, "us")
    line("str of the text (per call)", to_str, "us")
    line("status() total (per call)", ours, "us")
    line("json.dumps of the same dicts (per call)", dumps, "us")
    line("ratio json.dumps / status() (goal >= 3x)", ratios, "x", 2)

    # What a standalone console reaches from Python alone: its own 256 audit records.
    c = vyx.DeckClient(bytes(32), {"tick_interval_ms": 5})
    for i in range(256):
        c.admin.cordon(i)
    while len(json.loads(c.status())["admin_audit"]) < 256:
        time.sleep(0.01)
    small = [per_call_us(c.status, 200) for _ in range(ROUNDS)]
    line("status() end to end, standalone, 256 audit records", small, "us")
    c.close()


def signing_figures():
    seed = bytes(range(32))
    me = vyx.OperatorIdentity.from_seed(seed)
    registry = vyx.OperatorRegistry()
    registry.register(me)
    payload = b"vyx.zivevo.ice.v1\x00" + bytes(8) + bytes(32) + b"\x01"
    assert len(payload) == 59
    private = Ed25519PrivateKey.from_private_bytes(seed)
    public = private.public_key()
    calls = 5000

    def ours():
        registry.verify(me.sign_payload(payload), payload)

    def theirs():
        public.verify(private.sign(payload), payload)

    ours()
    theirs()
    a, b, ratios = [], [], []
    for _ in range(ROUNDS):
        x, y = rate(ours, calls), rate(theirs, calls)
        a.append(x)
        b.append(y)
        ratios.append(x / y)
    line("sign_payload + OperatorRegistry.verify (59 B)", a, "pairs/s", 0)
    line("cryptography sign + verify (59 B)", b, "pairs/s", 0)
    line("ratio vyx / cryptography (goal >= 1.0x)", ratios, "x", 2)


def main():
    print(f"bench_deck: {ROUNDS} rounds; load: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    status_figures()
    signing_figures()


if __name__ == "__main__":
    main()
