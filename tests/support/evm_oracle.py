"""An independent EVM signer and verifier for the tests: EIP-712 digests computed here from the
typed-data document (keccak from pycryptodome), secp256k1 signatures and public-key recovery on
python3-ecdsa's curve arithmetic."""

from Cryptodome.Hash import keccak
from ecdsa import SECP256k1, SigningKey, ellipticcurve, numbertheory
from ecdsa.util import sigdecode_string, sigencode_string

N = SECP256k1.order


def keccak256(data: bytes) -> bytes:
    return keccak.new(digest_bits=256, data=data).digest()


def _encode_type(primary, types):
    fields = ",".join(f"{f['type']} {f['name']}" for f in types[primary])
    return f"{primary}({fields})"


def _encode_value(kind, value):
    if kind == "string":
        return keccak256(value.encode())
    if kind == "bytes32":
        raw = bytes.fromhex(value[2:] if value.startswith("0x") else value)
        assert len(raw) == 32
        return raw
    if kind == "address":
        return bytes(12) + bytes.fromhex(value[2:])
    if kind.startswith("uint"):
        return int(value).to_bytes(32, "big")
    raise ValueError(f"type {kind} is not used by these tests")


def hash_struct(primary, types, data):
    enc = keccak256(_encode_type(primary, types).encode())
    for f in types[primary]:
        enc += _encode_value(f["type"], data[f["name"]])
    return keccak256(enc)


def typed_data_digest(td) -> bytes:
    domain = hash_struct("EIP712Domain", td["types"], td["domain"])
    message = hash_struct(td["primaryType"], td["types"], td["message"])
    return keccak256(b"\x19\x01" + domain + message)


def _address_of_point(x, y) -> str:
    return "0x" + keccak256(x.to_bytes(32, "big") + y.to_bytes(32, "big"))[-20:].hex()


def address_of(secret: int) -> str:
    point = SigningKey.from_secret_exponent(secret, curve=SECP256k1).verifying_key.pubkey.point
    return _address_of_point(point.x(), point.y())


def _recover_point(digest, r, s, v):
    curve, g = SECP256k1.curve, SECP256k1.generator
    p = curve.p()
    alpha = (r * r * r + curve.a() * r + curve.b()) % p
    beta = numbertheory.square_root_mod_prime(alpha, p)
    y = beta if beta % 2 == (v - 27) else p - beta
    big_r = ellipticcurve.PointJacobi.from_affine(ellipticcurve.Point(curve, r, y, N))
    e = int.from_bytes(digest, "big")
    q = (big_r * s + g * ((-e) % N)) * numbertheory.inverse_mod(r, N)
    return q.x(), q.y()


def sign_digest(secret: int, digest: bytes) -> str:
    sk = SigningKey.from_secret_exponent(secret, curve=SECP256k1)
    r, s = sigdecode_string(sk.sign_digest_deterministic(digest, sigencode=sigencode_string), N)
    if s > N // 2:
        s = N - s
    want = address_of(secret)
    for v in (27, 28):
        if _address_of_point(*_recover_point(digest, r, s, v)) == want:
            return "0x" + r.to_bytes(32, "big").hex() + s.to_bytes(32, "big").hex() + bytes([v]).hex()
    raise AssertionError("no recovery id reproduces the key")


def recover_digest(digest: bytes, signature_hex: str) -> str:
    raw = bytes.fromhex(signature_hex[2:])
    r, s, v = int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:64], "big"), raw[64]
    return _address_of_point(*_recover_point(digest, r, s, v))


def transfer_typed_data(accepted, authorization):
    """The TransferWithAuthorization document a verifier builds from the offer alone."""
    extra = accepted["extra"]
    return {
        "types": {
            "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                             {"name": "chainId", "type": "uint256"},
                             {"name": "verifyingContract", "type": "address"}],
            "TransferWithAuthorization": [{"name": "from", "type": "address"}, {"name": "to", "type": "address"},
                                          {"name": "value", "type": "uint256"},
                                          {"name": "validAfter", "type": "uint256"},
                                          {"name": "validBefore", "type": "uint256"},
                                          {"name": "nonce", "type": "bytes32"}],
        },
        "primaryType": "TransferWithAuthorization",
        "domain": {"name": extra["name"], "version": extra["version"],
                   "chainId": int(accepted["network"].split(":")[1]), "verifyingContract": accepted["asset"]},
        "message": authorization,
    }


def recover(accepted, authorization, signature_hex) -> str:
    return recover_digest(typed_data_digest(transfer_typed_data(accepted, authorization)), signature_hex)
