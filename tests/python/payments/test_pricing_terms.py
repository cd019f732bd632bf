"""build_pricing_terms: the canonical terms text, checked here against an independent reading
(Python's own JSON, Base64 and BLAKE3 through b3sum), and every ValueError it raises."""

import base64
import json
import subprocess

import pytest

import _vyx

PROVIDER = bytes(range(32))
MOCK = {"scheme": "mock", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}
BASE_USDC = {"scheme": "exact", "network": "eip155:8453", "amount": "1000",
             "asset": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "payTo": "0xpay", "maxTimeoutSeconds": 60,
             "extra": {"version": "2", "name": "USDC"}}
DASH = "\u2014"


def b3sum(data: bytes) -> str:
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().strip()


def canonical(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def registry_text(version, rows, signer_hex):
    return canonical({"version": version, "assets": rows, "signer": signer_hex})


def test_the_document_is_canonical_and_its_entries_are_the_authored_bytes():
    text = _vyx.build_pricing_terms(PROVIDER, "tool:echo", json.dumps([BASE_USDC, MOCK], indent=2))
    doc = json.loads(text)
    assert canonical(doc) == text
    assert sorted(doc) == ["accepts", "asset_registry", "capability", "object", "provider"]
    assert doc["object"] == "vyx.pricing.terms@1"
    assert doc["provider"] == PROVIDER.hex()
    assert doc["capability"] == "tool:echo"
    # Each entry: compact, fixed key order, extra sorted.
    want = [
        '{"scheme":"exact","network":"eip155:8453","amount":"1000","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",'
        '"payTo":"0xpay","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}}',
        '{"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30}',
    ]
    assert [base64.b64decode(a, validate=True).decode() for a in doc["accepts"]] == want
    assert doc["asset_registry"]["version"] == "vyx-default-1"
    assert len(doc["asset_registry"]["hash"]) == 64


def test_the_registry_hash_is_blake3_of_the_registry_s_canonical_json():
    signer = PROVIDER.hex()
    mock = {"id": "mock:vyx/token:musd", "x402_asset": "musd", "symbol": "MUSD",
            "display_name": "Mock USD (test asset, no value)", "decimals": 6}

    def usdc(asset_id, asset, label, evm):
        row = {"id": asset_id, "x402_asset": asset, "symbol": "USDC", "display_name": label, "decimals": 6}
        if evm:
            row.update(eip712_name="USDC", eip712_version="2")
        return row

    rows = [mock,
            usdc("eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e",
                 "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC (Base Sepolia testnet)", True),
            usdc("eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
                 "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USDC (Base)", True),
            usdc("solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                 "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "USDC (Solana SPL)", False),
            {"id": "xrpl:0/slip44:144", "x402_asset": "XRP", "symbol": "XRP", "display_name": "XRP (XRP Ledger)",
             "decimals": 6}]
    default = json.loads(_vyx.build_pricing_terms(PROVIDER, "c", json.dumps([MOCK])))["asset_registry"]
    assert default["hash"] == b3sum(registry_text("vyx-default-1", rows, signer).encode())
    prod = json.loads(_vyx.build_pricing_terms(PROVIDER, "c", json.dumps([BASE_USDC]), True))["asset_registry"]
    assert prod == {"version": "vyx-production-1",
                    "hash": b3sum(registry_text("vyx-production-1", rows[2:], signer).encode())}


def test_same_arguments_same_text_and_only_entry_order_matters():
    reordered = dict(reversed(list(MOCK.items())), unknown_key=1)
    one = _vyx.build_pricing_terms(PROVIDER, "", json.dumps([MOCK, BASE_USDC]))
    assert _vyx.build_pricing_terms(list(PROVIDER), "", json.dumps([reordered, BASE_USDC], indent=3)) == one
    assert _vyx.build_pricing_terms(bytearray(PROVIDER), "", json.dumps([BASE_USDC, MOCK])) != one
    assert json.loads(one)["capability"] == ""


REQ = "requirements_json must be a JSON array of x402 PaymentRequirements objects: "


def entry(**changes):
    return json.dumps([dict(MOCK, **changes)])


@pytest.mark.parametrize("args, message", [
    ((bytes(31), "c", entry()), "provider_entity_id must be 32 bytes (got 31)"),
    ((bytes(33), "c", entry()), "provider_entity_id must be 32 bytes (got 33)"),
    ((PROVIDER, "c", "[]"), "at least one payment requirement is required " + DASH + " an empty accepts[] prices nothing"),
    ((PROVIDER, "c", "{}"), REQ + "invalid type: map, expected a sequence at line 1 column 2"),
    ((PROVIDER, "c", "[] []"), REQ + "trailing characters at line 1 column 4"),
    ((PROVIDER, "c", entry(amount=5)), REQ + "invalid type: integer `5`, expected a string at line 1 column "),
    ((PROVIDER, "c", entry(maxTimeoutSeconds=-1)), REQ + "invalid value: integer `-1`, expected u64 at line 1 column "),
    ((PROVIDER, "c", entry(amount="0100")),
     "author payment requirement: x402 document failed validation: PaymentRequirements.amount: "
     "amount `0100` is not an atomic-unit string: leading zero"),
    ((PROVIDER, "c", entry(maxTimeoutSeconds=0)),
     "author payment requirement: x402 document failed validation: PaymentRequirements.maxTimeoutSeconds must be positive"),
    ((PROVIDER, "c", entry(scheme="")),
     "author payment requirement: x402 document failed validation: PaymentRequirements.scheme is empty"),
    ((PROVIDER, "c", entry(), True),
     "payment requirement is not in the selected registry: asset `musd` on `mock:vyx` is not in registry "
     "vyx-production-1 " + DASH + " unregistered assets are hard-rejected on the money path"),
    ((PROVIDER, "c", json.dumps([dict(BASE_USDC, extra={"name": "USDC", "version": "2", "decimals": 18})])),
     "payment requirement is not in the selected registry: decimals mismatch for "
     "`eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared 18, registry vyx-default-1 says 6 "
     + DASH + " present-and-mismatched hard-rejects"),
])
def test_each_refusal_is_a_value_error_with_its_text(args, message):
    with pytest.raises(ValueError) as err:
        _vyx.build_pricing_terms(*args)
    text = str(err.value)
    assert text == message if not message.endswith("column ") else text.startswith(message)


def test_zero_amount_passes_and_arguments_are_typed():
    assert json.loads(_vyx.build_pricing_terms(PROVIDER, "c", entry(amount="0")))["object"] == "vyx.pricing.terms@1"
    with pytest.raises(TypeError, match="provider_entity_id"):
        _vyx.build_pricing_terms(PROVIDER.hex(), "c", entry())
    with pytest.raises(TypeError, match="production_registry"):
        _vyx.build_pricing_terms(PROVIDER, "c", entry(), 1)
    with pytest.raises(TypeError, match="capability"):
        _vyx.build_pricing_terms(PROVIDER, b"c", entry())
    with pytest.raises(TypeError):
        _vyx.build_pricing_terms(PROVIDER, "c")
