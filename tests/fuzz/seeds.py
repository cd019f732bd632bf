#!/usr/bin/env python3
"""Seed inputs for the fuzz targets, so that their runs start past the first checks.

    seeds.py <target> <corpus directory>

writes the target's seeds (files named seed-*) into the directory; a target without seeds gets
none. The packet seeds carry random bytes where keys and ciphertext go, so each call writes new
ones.
"""
import os
import struct
import subprocess
import sys


def packet_header(flags, payload_len, events):
    return struct.pack("<HBBHBBHHIQQQQQQHH", 0x5659, 1, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       payload_len, events)


def packets(prefix=b""):
    """Well-formed handshake, data and heartbeat packets."""
    samples = {
        "handshake": packet_header(0x10, 48, 0) + os.urandom(48),
        "data": packet_header(0x01, 10, 2) + struct.pack("<I", 2) + b"ab" + struct.pack("<I", 0)
                + os.urandom(16),
        "heartbeat": packet_header(0x20, 0, 0) + os.urandom(16),
    }
    return {name: prefix + body for name, body in samples.items()}


def rpc():
    """A request with headers and a body, a response, a request chunk."""
    headers = (bytes([2, 11]) + b"traceparent" + struct.pack("<H", 3) + b"abc" + bytes([1]) + b"x"
               + struct.pack("<H", 0))
    return {
        "request": bytes([4]) + b"echo" + struct.pack("<QH", 7, 4) + headers + struct.pack("<I", 2)
                   + b"hi",
        "response": struct.pack("<H", 12) + headers + struct.pack("<I", 1) + b"r",
        "chunk": struct.pack("<QH", 9, 0x20) + bytes([0]) + struct.pack("<I", 0),
    }


def scoped_frames():
    """Scoped announcement frames that pass the layout checks (one and two padding blocks), a
    relayed one, and a minimal padded plaintext."""
    def frame(hop, n):
        head = (bytes([1]) + os.urandom(32 + 32 + 156 + 32) + bytes(32)
                + struct.pack("<QQ", 1, 1700000600))
        return (bytes([1, hop]) + head + os.urandom(24) + struct.pack("<H", n) + os.urandom(n)
                + os.urandom(64))
    return {
        "frame-one-block": frame(0, 272),
        "frame-two-blocks": frame(3, 528),
        "frame-relayed": frame(14, 16),
        "plaintext": struct.pack("<H", 3) + b"abc" + bytes(251),
    }


def key(axis, k):
    return '{"axis":"%s","key":"%s"}' % (axis, k)


# The text readers: small documents that reach nesting, escapes, every number form, repeated
# keys, predicate node lists and both forms of a capability set.
TEXT = {
    "fuzz_json": {
        "nested": b'{"a":{"b":[1,2,{"c":null}]},"d":[true,false,[]],"e":{}}',
        "deep": b'[[[[[{"x":[[[{"y":[]}]]]}]]]]]',
        "escapes": '["q\\"b\\\\s\\/\\b\\f\\n\\r\\t","\\u00e9\\ud83d\\ude00","\u00fc\u20ac"]'.encode(),
        "numbers": b'[0,-0,1.5,-2.25e-3,1E10,0.1e+2,18446744073709551615,18446744073709551616,'
                   b'-9223372036854775808,-9223372036854775809,1e-400,123456789012345678901234]',
        "duplicates": b'{"k":1,"k":{"k":[2],"k":3},"j":[{"a":0,"a":0}],"k":"last"}',
        "spaced": b' {\n  "a" : 1 ,\r\n\t"b":"x"\n}\n',
    },
    "fuzz_bus_record": {
        "own": b'{"r":{"a":[1,2]},"t":5,"s":2}',
        "text": b'{"r":"1,\\"x\\":2","t":1,"s":0,"e":"text"}',
        "base64": b'{"r":"//4Aeg==","t":9,"s":1,"e":"base64"}',
        "other_order": b' {"s":3,"r":true,"z":[{}],"t":0} ',
        "filter": b'{"$or":[{"$and":[{"path":"a.b.0","value":1}]},{"$not":{"$eq":["a",{"b":1,"b":2}]}}]}',
        "cursor": b'eyIwIjoiMTcwMDAwMDAwMDAwMC0wIiwiMTIiOiI0MiJ9',
    },
    "fuzz_overflow_json_c": {
        "object": b'{"enabled":true,"high_water_ratio":0.9,"low_water_ratio":0.1,"max_pushes_per_tick":4,'
                  b'"scope":"REGION","tick_interval_ms":1000,"other":[1,{}]}',
        "array": b'[false,0.5,0.25,16,"node",30000]',
        "nulls": b'{"scope":null,"high_water_ratio":null,"enabled":null}',
    },
    "fuzz_a2a": {
        "bytes": b'[1,2,255]',
        "pretty": b'[\n  0,\n  10,\n  200\n]',
        "spaced": b' [ 7 ,\t8 ]\n',
        "record": '{"brief":{"task_id":"t\\"1","prompt":"r\u00e9sum\u00e9","context_refs":["blob:c"],"tags":[]},'
                  '"state":{"state":"completed","result_ref":"r"},"updated_at":1700000000}'.encode(),
        "positional": b'[["t","p",["c"]],["failed","boom"],3]',
        "ack": b'{"task_id":"","accepted":false,"reason":null,"x":[{}]}',
    },
    "fuzz_mcp": {
        "describe": b'{"tools":[{"tool_id":"a","name":"A","input_schema":{"type":"object","required":["x"]},'
                    b'"version":"0","compat_tier":"mcp_bridge","credential_status":"none","substitutability":'
                    b'"provider_local","visibility":"owner_only","invocation_scope":"same_root_identity",'
                    b'"schema_hash":"c037b78fe4d5b8306d697512856dbcab","pricing_terms":"{}"}]}',
        "result": b'{"content":[{"text":"ok","type":"text"}],"isError":false,"structuredContent":{"n":1.5}}',
        "positional": b'[[{"type":"text","text":"a"}],true,null]',
        "schematic": b'{"object":"vyx.payment.failure@1","code":"payment","stage":"admission","reason":"r",'
                     b'"message":"m","retryable":false,"recovery":{"class":"c","actor":"a","safe_to_retry":false,'
                     b'"safe_to_requote":true,"next_action":"n"},"handler_executed":false,"funds_moved":"no",'
                     b'"prior_payment":"none","quote_id":null,"tool_id":"t","zeta":[1,{"k":2}]}',
        "entry": '{"name":"Get W\u00e9ather","title":"T","inputSchema":{"b":[1e21,0.00001],"a":null},'
                 '"outputSchema":{"type":"string"}}'.encode(),
    },
    "fuzz_gateway": {
        "arguments": '{"city":"Oslo","n":2,"opts":{"units":"\u00b0C","days":[1,2.5e0,-3]},"none":null}'.encode(),
        "null": b" null ",
        "repeated": b'{"a":1,"a":{"b":[],"b":{}}}',
        "not_object": b'[{"a":1}]',
        "deep": b'{"a":' + b"[" * 130 + b"]" * 130 + b"}",
        "trailing": b'{} {}',
    },
    "fuzz_pins": {
        "store": b'{\n  "pins": [\n    {\n      "cap_id": "31/read_file",\n      "state": "approved"\n    }\n  ]\n}',
        "records": '{"v":1,"pins":[{"cap_id":"0x1F/a/b","state":"pending","x":[{}]},{"state":"approved","cap_id":" \u3000gh\u00a0/t"}]}'.encode(),
        "repeated": b'{"pins":[{"cap_id":"a/b","cap_id":"a/c","state":"pending"}],"pins":[]}',
        "ids": b"+0x00ff /repos/list",
    },
    "fuzz_predicate": {
        "tree": ('{"nodes":[{"kind":"exists","key":%s},'
                 '{"kind":"numeric_at_least","key":%s,"threshold":8},'
                 '{"kind":"and","children":[0,1]},{"kind":"not","child":2}],"root_idx":3}'
                 % (key("hardware", "gpu"), key("hardware", "memory_gb"))).encode(),
        "leaves": ('{"nodes":[{"kind":"semver_compatible","key":%s,"version":"3.11"},'
                   '{"kind":"string_prefix","key":%s,"prefix":"lin"},'
                   '{"kind":"numeric_in_range","key":%s,"min":4,"max":16.5},'
                   '{"kind":"metadata_equals","key":"region","value":"eu-west"},'
                   '{"kind":"metadata_numeric_at_least","key":"max_batch","threshold":1e1},'
                   '{"kind":"string_matches","key":%s,"pattern":"l*x"},'
                   '{"kind":"or","children":[0,1,2,3,4,5,5]}],"root_idx":6}'
                   % (key("software", "runtime.python"), key("software", "os"),
                      key("hardware", "cpu_cores"), key("software", "os"))).encode(),
        "positional": b'{"nodes":[["metadata_exists","model"],["not",0],["or",[1,0]]],'
                      b'"root_idx":2}',
        "set-compact": b"\x01\x03\x0chardware.gpu\x11software.os=linux\x08gpu-node"
                       b"\x01\x06region\x02eu",
        "set-json": b'{"tags":["hardware.gpu","software.os:linux","scope:subnet-local"],'
                    b'"metadata":{"region":"eu"}}',
    },
    # predicate \x01 tags \x01 metadata \x01 redaction keys
    "fuzz_predicate_c": {
        "and": ('{"nodes":[{"kind":"metadata_equals","key":"tenant","value":"acme"},'
                '{"kind":"exists","key":%s},{"kind":"and","children":[0,1,1]}],"root_idx":2}'
                % key("hardware", "gpu")).encode()
               + b'\x01["hardware.gpu","software.model.0.id=x"]\x01{"tenant":"acme","owner":"o"}\x01["tenant"]',
        "matches": ('{"nodes":[{"kind":"metadata_matches","key":"t","pattern":"a\\"b"},'
                    '{"kind":"metadata_numeric_at_least","key":"load","threshold":0.5},'
                    '{"kind":"or","children":[0,1]},{"kind":"not","child":2}],"root_idx":3}').encode()
                   + b'\x01[]\x01{"t":"xa\\"by","load":"2"}\x01["t","load"]',
        "trace": b'{"children":[{"label":"MetadataEquals(t=x)","result":{"b":1,"a":[2]}}],"label":"Not"}'
                 b'\x01[\x01{}\x01["t"]',
    },
}


# The fold frames and capacity documents: one frame of each kind and a few queries.
sig = bytes([0x40]) + bytes(range(64))
FOLD = {
    "island": bytes.fromhex("04002a01e80700000701082a01086d6f64656c3a61620000003fdc0b") + sig,
    "reservation": bytes.fromhex("03002a01e807000007012a8801") + sig,
    "membership": bytes.fromhex("0100050601000003736f6674776172652e6f733d6c696e7578"
                                "0101066e76696469610201400130000001026575000001"
                                "0a000001901f010202000101016b0176") + sig,
    "query": b'{"matcher":{"kind":"version_range","axis_key":"software.v","min":"1.0.0"},'
             b'"group_by":{"kind":"tag_value","axis":"software","key":"lang"},'
             b'"max_rtt_ms":20,"sum_axis_key":"hardware.slots","limit":3}',
    "positional": b'[null,["tag_stem","hardware.gpu"],null,null,0]',
}


DERIRA = {
    "joined": bytes.fromhex("012a0703616263") + bytes.fromhex("0101020262 62".replace(" ", "")),
    "window": bytes.fromhex("0a1401010c027b7d"),
    "aggregate": bytes.fromhex("01022a0106") + bytes(8),
    "payload": b'{"user":{"id":"u1","n":3},"a":{"b":[1,{"c":true}]},"x":-0.0,"y":1e16}',
}


REQ = (b'{"scheme":"exact","network":"eip155:8453","amount":"1000","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",'
       b'"payTo":"0xpay","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}}')
ID = b'"' + b"ab" * 32 + b'"'
PAYMENTS = {
    "quote": b"\x00" + b'{"object":"vyx.payment.quote@1","quote_id":"q","provider":' + ID + b',"caller":' + ID
             + b',"capability":"c","requirements":"' + __import__("base64").b64encode(REQ)
             + b'","asset_registry":{"version":"v","hash":"h"},"issued_at_ns":1,"expires_at_ns":2,"terms_hash":"t"}',
    "request": b"\x01" + b'{"object":"vyx.payment.quote_request@1","provider":' + ID + b',"caller":' + ID
               + b',"capability":"cap","template_hash":"h","issued_at_ns":1,"expires_at_ns":2,"nonce":"n","x":[1]}',
    # Read, but with no canonical bytes: a float among the extra members.
    "request_float_extra": b"\x01" + b'{"object":"vyx.payment.quote_request@1","provider":' + ID + b',"caller":' + ID
                           + b',"capability":"cap","template_hash":"h","issued_at_ns":1,"expires_at_ns":2,"nonce":"n","x":-0}',
    "terms": b"\x02" + b'{"object":"vyx.pricing.terms@1","provider":' + ID + b',"capability":"c","accepts":["'
             + __import__("base64").b64encode(REQ) + b'"],"asset_registry":{"version":"v","hash":"h"}}',
    "billing": b"\x03" + b'{"object":"vyx.billing.event@1","billing_event_id":"b","idempotency_key":"k","capability":"c",'
               b'"quote_id":"q","payer":' + ID + b',"payee":' + ID + b',"network":"mock:vyx","asset":"musd",'
               b'"amount":"5","occurred_at_ns":7}',
    "verification": b"\x04" + b'{"object":"o","quote_id":"q","tier":{"confirmed":2},"status":{"invalidated":{"reason":"reorg"}},'
                    b'"verifier":[null,"mock"],"checked_at_ns":1,"signer":' + ID + b',"payer":"p"}',
    "requirements": b"\x05" + REQ,
    "required": b"\x06" + b'{"x402Version":2,"accepts":[' + REQ + b']}',
    "payload": b"\x07" + b'{"x402Version":2,"accepted":' + REQ + b',"payload":{"authorization":{"from":"0xA","nonce":"0xB"}}}',
    "settlement": b"\x08" + b'{"success":true,"transaction":"t","network":"mock:vyx","amount":"5"}',
    "verify": b"\x09" + b'{"isValid":false,"invalidReason":""}',
    "carry": b"\x0a" + __import__("base64").b64encode(REQ),
    "list": b"\x0b[" + REQ + b"]",
}


def replication():
    """One message of each kind on subprotocol 0x0E00, on one channel id."""
    head = lambda kind: struct.pack("<HB", 0x0E00, kind) + bytes(range(32))
    return {
        "request": head(0x20) + struct.pack("<QIQB", 5, 262144, 77, 1),
        "response": head(0x21) + struct.pack("<QQQI", 5, 0, 77, 2) + struct.pack("<QI", 5, 2) + b"ab"
                    + struct.pack("<QI", 6, 0),
        "heartbeat": head(0x22) + struct.pack("<QBQ", 9, 0, 1700000000000),
        "nack": head(0x23) + struct.pack("<QBQQH", 5, 2, 3, 77, 4) + b"gone",
    }


def migration():
    """Migration messages of each shape, and a bindings ledger."""
    origin = struct.pack("<Q", 0x1234)
    event = struct.pack("<4QI", 1, 2, 3, 4, 3) + b"abc" + struct.pack("<Q", 5)
    return {
        "take": b"\x00" + origin + struct.pack("<Q", 7),
        "ready": b"\x01" + origin + struct.pack("<QIII", 9, 0, 2, 4) + b"CDS1",
        "failed": b"\x06" + origin + struct.pack("<HH", 3, 4) + b"oops",
        "timeout": b"\x06" + origin + struct.pack("<H", 6) + b"\x05",
        "events": b"\x07" + origin + struct.pack("<I", 1) + event,
        "replay": b"\x03" + origin + struct.pack("<Q4Q", 1, 1, 2, 3, 4),
        "ledger": struct.pack("<IQH", 1, 9, 3) + b"a/b" + b"\x01" + struct.pack("<H", 2) + b"tk",
    }


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def derive_key(context, data):
    """BLAKE3 key derivation with b3sum, or random bytes where it is not installed."""
    try:
        out = subprocess.run(["b3sum", "--derive-key", context, "--no-names"], input=data,
                             capture_output=True, check=True).stdout
        return bytes.fromhex(out.decode().split()[0])
    except (OSError, subprocess.CalledProcessError):
        return os.urandom(32)


def sensing():
    """An interest frame of each kind, with the digests of their interests (so that validation
    runs to its end), and a readiness attestation."""
    text = lambda t: varint(len(t)) + t
    digest = lambda d: b"\x20" + d
    duration = lambda secs, nanos: varint(secs) + varint(nanos)
    u64 = lambda n: struct.pack("<Q", n)
    constraints = (struct.pack("<I", 2) + struct.pack("<I", 1) + b"a" + struct.pack("<I", 2) + b"eu"
                   + struct.pack("<I", 2) + b"ab" + struct.pack("<I", 0))
    constraints_digest = derive_key("vyx.sensing.constraints.v1", constraints)
    # (wire form, canonical bytes) of each selector.
    selectors = {
        "any": (varint(0), b"\x00"),
        "nodes": (varint(2) + varint(3) + varint(5) + varint(3) + varint(300),
                  b"\x02" + struct.pack("<I", 3) + u64(3) + u64(5) + u64(300)),
        "tags": (varint(4) + varint(2) + text(b"region") + text(b"") + text(b"gpu") + text(b"a100"),
                 b"\x04" + struct.pack("<I", 2) + struct.pack("<I", 3) + b"gpu" + struct.pack("<I", 4) + b"a100"
                 + struct.pack("<I", 6) + b"region" + struct.pack("<I", 0)),
    }
    audience = bytes(range(32))
    # Capability "gpu", duration_a 2 s 500 ns, no duration_b.
    def interest(selector, mode_wire, mode_bytes):
        wire, canonical = selectors[selector]
        transcript = (u64(3) + b"gpu" + u64(len(constraints)) + constraints
                      + b"\x01" + (2 * 10**9 + 500).to_bytes(16, "little") + bytes(17)
                      + u64(len(canonical)) + canonical + mode_bytes + b"\x00" + audience)
        head = (text(b"gpu") + text(constraints) + digest(constraints_digest) + b"\x01" + duration(2, 500)
                + b"\x00" + wire + mode_wire)
        return head, derive_key("vyx.sensing.interest.v1", transcript)
    head, d = interest("tags", varint(1) + varint(7), b"\x01\x07\x00")
    consumer = (head + digest(d) + duration(1, 0) + duration(30, 0) + digest(audience) + varint(0x1234))
    head, d = interest("nodes", varint(3) + varint(65535), b"\x03\xff\xff")
    provider = (varint(0x1234) + head + varint(0) + digest(audience) + digest(d) + duration(0, 500000000)
                + duration(30, 0))
    head, d = interest("any", varint(2), b"\x02\x00\x00")
    provider_any = (varint(9) + head + varint(0) + digest(audience) + digest(d) + duration(1, 0)
                    + duration(5, 0))
    cert = varint(156) + os.urandom(156)
    attestation = (digest(os.urandom(32)) + varint(0x1234) + varint(2) + text(b"gpu") + varint(9)
                   + varint(1) + varint(1) + varint(42) + b"\x01" + duration(2, 0) + varint(17)
                   + duration(1, 0) + digest(audience) + varint(64) + os.urandom(64))
    return {
        "consumer": varint(0) + consumer,
        "provider": varint(1) + provider,
        "provider-any": varint(1) + provider_any,
        "deregistration": varint(2) + digest(os.urandom(32)) + b"\x01" + varint(0x1234),
        "org-consumer": varint(3) + consumer + cert,
        "org-provider": varint(4) + provider + cert,
        "attestation": attestation,
    }


def seeds(target):
    if target == "fuzz_sensing":
        return sensing()
    if target == "fuzz_migration":
        return migration()
    if target == "fuzz_payments":
        return PAYMENTS
    if target in ("fuzz_header", "fuzz_event_frame", "fuzz_classifier"):
        return packets()
    if target == "fuzz_noise":
        return packets(b"\x00")
    if target == "fuzz_rpc_codec":
        return rpc()
    if target == "fuzz_scoped_frame":
        return scoped_frames()
    if target == "fuzz_fold":
        return FOLD
    if target == "fuzz_derira":
        return DERIRA
    if target == "fuzz_replication":
        return replication()
    if target == "fuzz_transfer":
        # Found with a length (varint 300), NotFound, then reply packets: (seq, len, bytes).
        return {
            "found": b"\x00\xac\x02",
            "not_found": b"\x01",
            "reply": b"\x00\x02\x00\x05" + b"\x02\x02ab" + b"\x01\x03xyz" + b"\x01\x03xyz",
        }
    if target == "fuzz_dir_manifest":
        # A directory and a link to it, then a file entry carrying a Small BlobRef.
        small = b"\xb0\xb1\xb2\xb3\x01" + bytes(32) + bytes(8) + b"mesh://x"
        return {
            "dir_link": bytes.fromhex("01020164 01ed8301 016c0201 64".replace(" ", "")),
            "file": b"\x01\x01\x03a/b\x00\xa4\x81\x02" + bytes([len(small)]) + small,
            "climbing_link": b"\x01\x01\x01l\x02\x05../..",
        }
    return TEXT.get(target, {})


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: seeds.py <target> <corpus directory>")
    target, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name, body in seeds(target).items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main()
