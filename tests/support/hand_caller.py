"""A paying node's side of the payment services, written out by hand: quote requests signed here
with python3-cryptography, pay bodies, and EVM payloads signed with the tests' independent signer."""

import base64
import json
import os
import secrets
import subprocess
import sys
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import vyx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evm_oracle  # noqa: E402

QUOTE, PAY = "vyx.payments.quote.v1", "vyx.payments.pay.v1"
SECRET = 0xC0FFEE
PAYER = evm_oracle.address_of(SECRET)


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def b3(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().strip()


def b64(data):
    return base64.b64encode(data).decode()


class Caller:
    """Asks node `node`, whose payment engine is the entity `provider_id` (bytes), for quotes and
    pays them, from `mesh`, under a key of its own."""

    def __init__(self, mesh, node, provider_id):
        self.rpc = vyx.MeshRpc(mesh)
        self.node = node
        self.provider_id = provider_id
        self.key = Ed25519PrivateKey.generate()
        self.id = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    def request(self, capability, template, issued=None, lifetime=30_000_000_000):
        issued = time.time_ns() if issued is None else issued
        body = {"object": "vyx.payment.quote_request@1", "provider": self.provider_id.hex(), "caller": self.id.hex(),
                "capability": capability, "template_hash": b3(template), "issued_at_ns": issued,
                "expires_at_ns": issued + lifetime, "nonce": secrets.token_hex(32)}
        body["signature"] = self.key.sign(canonical(body)).hex()
        return canonical(body)

    def quote(self, template, tool="echo", request=None):
        capability = f"{self.node}/{tool}"
        request = request or self.request(capability, template)
        wire = json.dumps({"request_b64": b64(request), "template_b64": b64(template)}).encode()
        answer = self.rpc.call(self.node, QUOTE, wire, {"deadline_ms": 10_000})
        return base64.b64decode(json.loads(answer)["quote_b64"])

    def pay(self, quote, payload):
        wire = json.dumps({"quote_b64": b64(quote), "payload_b64": b64(payload)}).encode()
        return json.loads(self.rpc.call(self.node, PAY, wire, {"deadline_ms": 60_000}))


def evm_payload(template, quote):
    """A payment of `quote` (its bytes) at `template` (the quoted requirements' bytes), an EIP-3009
    authorization by PAYER whose nonce is the quote's hash."""
    accepted = json.loads(template)
    now = int(time.time())
    auth = {"from": PAYER, "to": accepted["payTo"], "value": accepted["amount"], "validAfter": str(now - 60),
            "validBefore": str(now + 600), "nonce": "0x" + b3(quote)}
    signature = evm_oracle.sign_digest(SECRET, evm_oracle.typed_data_digest(evm_oracle.transfer_typed_data(accepted, auth)))
    return (b'{"x402Version":2,"accepted":' + template + b',"payload":'
            + json.dumps({"signature": signature, "authorization": auth}, separators=(",", ":")).encode() + b"}")
