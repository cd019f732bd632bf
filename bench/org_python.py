"""Organisation calls from Python beside plain vRPC, in one process, three rounds.

Two VyxMesh nodes of one organisation (identity seeds, adopted authority directories written
here, an encrypted session over loopback UDP). The provider serves "bench.org" with serve_org
(same-org access) and "bench.plain" with MeshRpc.serve, both echoing a 64-byte body; the caller
calls the first through an OrgClient (discovery, authorisation, a signed admission proof, the
provider's admission: certificate, dispatcher grant and proof checks, the replay guard) and the
second through MeshRpc.call. Each case is one caller thread calling CALLS times in a loop
after a warm-up; the cases alternate, so both see the same machine. Prints p50 and
calls/s of each, and the ratio of the org p50 to the plain p50 (the goal: at most 1.5x)."""

import json
import os
import statistics
import struct
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import vyx

PSK = "5a" * 32
BODY = b"\x2a" * 64
# A provider remembers each admitted proof for 300 s after it expires and at most 4,096 per
# caller, so one caller's admitted calls within five minutes are bounded: the cases count calls
# instead of running for a time, 3 x (100 + 1,000) org calls in all.
CALLS = 1000
WARMUP_CALLS = 100
ROUNDS = 3
ORG_KEY = Ed25519PrivateKey.from_private_bytes(b"\x11" * 32)
ORG_ID = ORG_KEY.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def membership(member):
    now = int(time.time())
    body = ORG_ID + member + struct.pack("<QQIQ", now - 1000, now + 100000, 3, 7)
    return body + ORG_KEY.sign(b"vyx-org-cert-v1" + body)


def dispatcher(member):
    now = int(time.time())
    body = ORG_ID + member + bytes([2]) + bytes(32) + struct.pack("<QQQ", now - 100, now + 100000, 5)
    return body + ORG_KEY.sign(b"vyx-org-dispatcher-grant-v1" + body)


def authority_dir(path, member):
    os.mkdir(path, 0o700)

    def private(name, data):
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(path, name), 0o600)

    private("owner-membership.json", json.dumps({"version": 1, "owner_org": ORG_ID.hex(),
                                                 "owner_cert": membership(member).hex()}).encode())
    private("owner-audience.key", bytes([2]) + b"\xc1" * 32 + b"\xa2" * 32 + b"\x5e" * 32)
    private("revocation-state.json", b'{"version":1,"floors":[]}\n')
    return path


def loop(call):
    """(p50 s, calls/s) of one caller calling `call()` CALLS times after a warm-up."""
    for _ in range(WARMUP_CALLS):
        call()
    samples = []
    clock = time.perf_counter
    began = t = clock()
    for _ in range(CALLS):
        call()
        now = clock()
        samples.append(now - t)
        t = now
    samples.sort()
    return samples[len(samples) // 2], len(samples) / (t - began)


def main():
    work = tempfile.mkdtemp(prefix="vyx-bench-org-")
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, identity_seed=b"\x22" * 32)
    caller = vyx.VyxMesh("127.0.0.1:0", PSK, identity_seed=b"\x23" * 32)
    try:
        for name, m in (("p", provider), ("c", caller)):
            vyx.install_org_authority(m, authority_dir(os.path.join(work, name), m.entity_id))
        answer = threading.Thread(target=provider.accept, args=(caller.node_id,))
        answer.start()
        caller.connect(provider.local_addr, provider.public_key, provider.node_id)
        answer.join()
        provider.start()
        caller.start()
        served, plain = vyx.MeshRpc(provider), vyx.MeshRpc(caller)
        with vyx.serve_org(provider, "bench.org", "same_org", lambda who, req: req), \
                served.serve("bench.plain", lambda req: req), \
                vyx.OrgClient.bind(caller, vyx.OrgCredentials(membership(caller.entity_id),
                                                              dispatcher(caller.entity_id), [], [])) as client:
            deadline = time.monotonic() + 10
            while True:  # the provider's sealed announcement reaches the caller first
                try:
                    assert client.call("bench.org", BODY) == BODY
                    break
                except vyx.OrgDiscoveryError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            target = provider.node_id
            assert plain.call(target, "bench.plain", BODY) == BODY
            org_call, plain_call = client.call, plain.call
            rounds = []
            for _ in range(ROUNDS):
                p = loop(lambda: plain_call(target, "bench.plain", BODY))
                o = loop(lambda: org_call("bench.org", BODY))
                rounds.append((o, p))
    finally:
        caller.shutdown()
        provider.shutdown()

    def row(name, values, unit, scale):
        values = sorted(values)
        print(f"{name:<42} {values[0] * scale:10.1f} {statistics.median(values) * scale:10.1f} "
              f"{values[-1] * scale:10.1f} {unit}")

    print(f"load: {open('/proc/loadavg').read().split()[0]} on {os.cpu_count()} CPUs; {ROUNDS} rounds of "
          f"{CALLS} calls per case, min / median / max")
    row("OrgClient.call p50 (64 B echo)", [o[0] for o, _ in rounds], "us", 1e6)
    row("MeshRpc.call p50 (64 B echo, unprotected)", [p[0] for _, p in rounds], "us", 1e6)
    row("OrgClient.call calls/s", [o[1] for o, _ in rounds], "calls/s", 1)
    row("MeshRpc.call calls/s", [p[1] for _, p in rounds], "calls/s", 1)
    ratios = sorted(o[0] / p[0] for o, p in rounds)
    print(f"ratio org call p50 / plain MeshRpc p50: {statistics.median(ratios):.2f}x "
          f"(min {ratios[0]:.2f}x, max {ratios[-1]:.2f}x; goal at most 1.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
