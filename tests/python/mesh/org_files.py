"""Organisation files on disk for the org provisioning tests, as organisation tooling leaves them:
an adopted node authority directory, capability grants in their wire form and grant audience
secret files. Keys come from seeds of one repeated byte; BLAKE3 key derivation is b3sum's."""

import json
import os
import struct
import subprocess
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

DISCOVER = 1


def derive_key(context, material):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names"], input=material,
                         capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def capability_id(tag):
    return derive_key("vyx-org-capability-v1", tag.encode())


class OrgKey:
    """An organisation (or member) key from a seed of one repeated byte; its id is its public key."""

    def __init__(self, byte):
        self.seed = bytes([byte]) * 32
        self._key = Ed25519PrivateKey.from_private_bytes(self.seed)
        self.id = self._key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    def sign(self, message):
        return self._key.sign(message)


def _private_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)


def membership_cert(org, member, generation=3, serial=7):
    now = int(time.time())
    body = org.id + member + struct.pack("<QQIQ", now - 1000, now + 100000, generation, serial)
    return body + org.sign(b"vyx-org-cert-v1" + body)


def write_authority_dir(path, org, member, verification_skew_secs=None):
    """The directory the adoption command leaves for `member` in `org`'s organisation."""
    os.mkdir(path)
    os.chmod(path, 0o700)
    membership = {"version": 1, "owner_org": org.id.hex(), "owner_cert": membership_cert(org, member).hex()}
    if verification_skew_secs is not None:
        membership["verification_skew_secs"] = verification_skew_secs
    _private_file(os.path.join(path, "owner-membership.json"), json.dumps(membership).encode())
    _private_file(os.path.join(path, "owner-audience.key"), bytes([2]) + b"\xc1" * 32 + b"\xa2" * 32 + b"\x5e" * 32)
    _private_file(os.path.join(path, "revocation-state.json"), b'{"version":1,"floors":[]}\n')
    return path


def grant(issuer, grantee, tag, audience_key, grant_byte=0x61, target=None, rights=DISCOVER, ends_in=100000):
    """A signed capability grant in its wire form. `target` is (1, entity id) for one node or
    (2, org id) for every node an organisation owns (the default: the issuer's)."""
    now = int(time.time())
    kind, value = target or (2, issuer.id)
    audience_id = b"\xa1" * 32
    body = (bytes([grant_byte]) * 32 + issuer.id + grantee.id + capability_id(tag) + struct.pack("<I", rights)
            + bytes([kind]) + value + b"\x01" + audience_id
            + derive_key("vyx-org-audience-commit-v1", audience_key)
            + struct.pack("<QQQ", now - 100, now + ends_in, 42))
    return body + issuer.sign(b"vyx-org-capability-grant-v1" + body)


def write_audience_secret(path, grant_bytes, audience_key):
    """The audience secret file of a grant: version 1, grant id, audience id, key."""
    _private_file(path, bytes([1]) + grant_bytes[0:32] + grant_bytes[166:198] + audience_key)
    return path
