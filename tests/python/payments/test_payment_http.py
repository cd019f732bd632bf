"""PaymentHttpClient and AsyncPaymentHttpClient against the project's local x402 server: every
outcome with its status document, what becomes of the spend reservation, and the EVM path
signed by an independent secp256k1/keccak signer that the server verifies on its own."""

import asyncio
import base64
import json
import os
import sys

import pytest

import _vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import evm_oracle  # noqa: E402
from x402_server import BODY_CAP, Demand, X402Server  # noqa: E402
from small_disk import assert_only_the_owner_can_lock, filled, leftovers_of_killed_saves, open_directory, read_only, tmpfs  # noqa: E402

DASH = "\u2014"
MOCK = {"scheme": "exact", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}
BASE = {"scheme": "exact", "network": "eip155:8453", "amount": "1000",
        "asset": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "payTo": "0x1111111111111111111111111111111111111111",
        "maxTimeoutSeconds": 60, "extra": {"name": "USDC", "version": "2"}}
SECRET = 0xC0FFEE
PAYER = evm_oracle.address_of(SECRET)


def evm_signer(typed_json):
    return evm_oracle.sign_digest(SECRET, evm_oracle.typed_data_digest(json.loads(typed_json)))


class Sync:
    cls = _vyx.PaymentHttpClient

    @staticmethod
    def fetch(client, url):
        return client.fetch_paid(url)


class Async:
    cls = _vyx.AsyncPaymentHttpClient

    @staticmethod
    def fetch(client, url):
        async def go():
            return await client.fetch_paid(url)
        return asyncio.run(go())


@pytest.fixture(params=[Sync, Async], ids=["sync", "async"])
def kind(request):
    return request.param


@pytest.fixture
def server():
    with X402Server() as s:
        yield s


@pytest.fixture
def policy(tmp_path):
    return str(tmp_path / "spend.json")


def read_policy(path):
    with open(path) as f:
        return json.load(f)


def make(kind, policy, **kw):
    kw.setdefault("payment_profile", "dev_test")
    kw.setdefault("destination_policy", "public_or_loopback")
    return kind.cls(policy, **kw)


def fetch(kind, client, url):
    status, body = kind.fetch(client, url)
    return json.loads(status), body, status


# ---- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [_vyx.PaymentHttpClient, _vyx.AsyncPaymentHttpClient])
def test_construction_refusals(cls, policy):
    unknown = ("unknown destination policy `{}` " + DASH + " one of `public_only` (the default; correct whenever a "
               "fetch URL can be influenced by a model), `public_or_loopback` (a local x402 server), or "
               "`allow_private` (a self-hosted server on an internal network)")
    for bad in ["", "PUBLIC_ONLY", "public-only"]:
        with pytest.raises(ValueError) as e:
            cls(policy, destination_policy=bad)
        assert str(e.value) == unknown.format(bad)
    with pytest.raises(ValueError, match=r'^unknown payment profile "Production" \(expected "production" or "dev_test"\)$'):
        cls(policy, payment_profile="Production")
    together = ("payment_signer and payment_signer_address must be provided together (the address names the payer; "
                "the callable signs its typed intent)")
    with pytest.raises(ValueError) as e:
        cls(policy, payment_signer=evm_signer)
    assert str(e.value) == together
    with pytest.raises(ValueError) as e:
        cls(policy, payment_signer_address=PAYER)
    assert str(e.value) == together
    with pytest.raises(ValueError) as e:
        cls(policy, payment_signer_address=PAYER, payment_signer="not callable")
    assert str(e.value) == "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)"
    for args, kwargs in [((), {}), ((None,), {}), ((policy,), {"payment_unsafe_mock_auto_allow": 1}),
                         ((policy,), {"identity": "me"}), ((policy,), {"destination_policy": 3})]:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)
    for profile in ["dev_test", "dev-test", "devtest", "production", None]:
        cls(policy, payment_profile=profile)
    assert repr(cls(policy)) == cls.__name__ + "()"
    # A class object is callable, so it is taken as a signer.
    cls(policy, payment_signer_address=PAYER, payment_signer=str)
    assert not os.path.exists(policy)  # construction touches no file


# ---- fetches without a payment ---------------------------------------------------------------

def test_unpaid_outcomes(kind, server, policy):
    client = make(kind, policy)
    cases = [
        ("/plain", {"status": "fetched", "http_status": 200}, b"hello"),
        ("/status/404", {"status": "fetched", "http_status": 404}, b"status 404"),
        ("/status/500", {"status": "fetched", "http_status": 500}, b"status 500"),
        ("/redirect", {"status": "transport_error", "retryable": False,
                       "error": "refusing to follow a 302 redirect to `/plain` on a paid fetch"}, b""),
        ("/redirect-none", {"status": "transport_error", "retryable": False,
                            "error": "refusing to follow a 304 redirect to `<none>` on a paid fetch"}, b""),
        ("/big", {"status": "transport_error", "retryable": False,
                  "error": f"reading the response body: response body exceeded the {BODY_CAP}-byte cap"}, b""),
        ("/big-declared", {"status": "transport_error", "retryable": False,
                           "error": f"reading the response body: response body exceeded the {BODY_CAP}-byte cap"}, b""),
    ]
    for path, want, body in cases:
        doc, got, text = fetch(kind, client, server.url(path))
        assert (doc, got) == (want, body), path
        # Keys ascending, no whitespace.
        assert text == json.dumps(want, sort_keys=True, separators=(",", ":"), ensure_ascii=False), path
    assert not os.path.exists(policy)


def test_urls_and_destinations_refused_before_any_request(kind, server, policy):
    client = make(kind, policy, destination_policy=None)
    url = server.url("/plain")
    doc, body, _ = fetch(kind, client, url)
    assert doc == {"status": "denied", "policy_reason":
                   f"refusing to fetch `{url}`: destination policy (public only) refuses the address `127.0.0.1`"}
    # A name resolving only to loopback: refused by the resolver, surfacing as a transport error.
    named = server.url("/plain", host="localhost")
    doc, _, _ = fetch(kind, client, named)
    assert doc["status"] == "transport_error" and doc["retryable"] is False
    assert doc["error"].startswith("destination policy (public only) refuses every address `localhost` resolves to: ")
    assert doc["error"].endswith(f"(destination policy admits public only {DASH} a refused address surfaces here)")
    doc, _, _ = fetch(kind, client, "not a url")
    assert doc["status"] == "denied" and doc["policy_reason"].startswith("refusing to fetch an unparseable URL `not a url`: ")
    doc, _, _ = fetch(kind, client, "mailto:someone@example.com")
    assert doc == {"status": "denied", "policy_reason": "refusing to fetch a URL with no host: `mailto:someone@example.com`"}
    # Nothing listening: retryable.
    doc, _, _ = fetch(kind, make(kind, policy), "http://127.0.0.1:1/")
    assert doc["status"] == "transport_error" and doc["retryable"] is True


# ---- the 402 demand --------------------------------------------------------------------------

def demand_header(doc):
    return base64.b64encode(json.dumps(doc).encode()).decode()


def test_hostile_demands(kind, server, policy):
    client = make(kind, policy)
    bad_entry = dict(MOCK, maxTimeoutSeconds=0)
    bad_amount = dict(MOCK, amount="01")
    cases = {
        "missing": (Demand(accepts=[MOCK], header_name="x-other"), "402 without a PAYMENT-REQUIRED header is not x402 v2"),
        "non-ascii": (Demand(accepts=[MOCK], raw_header="caf\u00e9"), "402 without a PAYMENT-REQUIRED header is not x402 v2"),
        "bad-base64": (Demand(accepts=[MOCK], raw_header="e30"), "PAYMENT-REQUIRED header: "),
        "not-json": (Demand(accepts=[MOCK], raw_header=base64.b64encode(b"{").decode()), "PAYMENT-REQUIRED header: "),
        "version-1": (Demand(accepts=[MOCK], raw_header=demand_header({"x402Version": 1, "accepts": [MOCK]})),
                      "PAYMENT-REQUIRED header: "),
        "empty": (Demand(accepts=[MOCK], raw_header=demand_header({"x402Version": 2, "accepts": []})),
                  "PAYMENT-REQUIRED header: "),
        "one-bad-timeout": (Demand(accepts=[MOCK, bad_entry]), "PAYMENT-REQUIRED header: "),
        "one-bad-amount": (Demand(accepts=[bad_amount, MOCK]), "PAYMENT-REQUIRED header: "),
        "ten-thousand": (Demand(accepts=[MOCK] * 10_000), "the response headers are too large (over 100 KiB)"),
    }
    for name, (demand, _) in cases.items():
        server.demands[name] = demand
    for name, (_, prefix) in cases.items():
        doc, body, _ = fetch(kind, client, server.url(f"/pay/{name}"))
        assert doc["status"] == "transport_error" and doc["retryable"] is False, (name, doc)
        assert doc["error"].startswith(prefix), (name, doc)
        assert body == b""
    # The capitalised header name reads the same.
    server.demands["caps"] = Demand(accepts=[MOCK], header_name="PAYMENT-REQUIRED")
    assert fetch(kind, client, server.url("/pay/caps"))[0]["status"] == "paid"
    assert not server.errors


def test_cleartext_and_unsettleable_demands_are_denied(kind, server, policy):
    server.demands["m"] = Demand(accepts=[MOCK])
    server.demands["evm"] = Demand(accepts=[BASE, dict(BASE, network="eip155:84532")])
    client = make(kind, policy)
    named = server.url("/pay/m", host="localhost")
    doc, _, _ = fetch(kind, client, named)
    assert doc == {"status": "denied",
                   "policy_reason": f"refusing to send a signed payment over cleartext to `{named}` {DASH} use https"}
    assert not os.path.exists(policy)
    doc, _, _ = fetch(kind, client, server.url("/pay/evm"))
    assert doc == {"status": "denied", "policy_reason": 'no settleable accepts[] entry: the server offers '
                   '["(exact, eip155:8453)", "(exact, eip155:84532)"]'}
    assert not os.path.exists(policy)


# ---- paying ----------------------------------------------------------------------------------

def counter(path, network="mock:vyx", asset="musd"):
    counters = read_policy(path)["counters"]
    values = [int(v) for k, v in counters.items() if k.endswith(f"|{network}|{asset}")]
    return sum(values)


def test_mock_payments_and_what_becomes_of_the_reservation(kind, server, policy):
    client = make(kind, policy)
    server.demands["ok"] = Demand(accepts=[dict(MOCK, payTo="first"), MOCK])
    server.demands["none"] = Demand(accepts=[MOCK], outcome="no_settlement")
    server.demands["badsettle"] = Demand(accepts=[MOCK], outcome="bad_settlement")
    server.demands["refuse"] = Demand(accepts=[MOCK], outcome="refuse")
    server.demands["big"] = Demand(accepts=[MOCK], outcome="big")
    text = ("\u00e9" * 127 + "x" + "\u00e9" * 500).encode()  # byte 256 starts a two-byte character
    assert len(text) > 1000 and text[255] == 0xC3
    server.demands["excerpt"] = Demand(accepts=[MOCK], outcome="refuse_body", body=text)

    doc, body, _ = fetch(kind, client, server.url("/pay/ok"))
    assert doc["status"] == "paid" and doc["http_status"] == 200 and body == b"paid content"
    settlement = json.loads(base64.b64decode(doc["settlement"]))
    assert settlement["transaction"] == "tx-1"
    payload = server.demands["ok"].paid[0]
    assert payload["accepted"] == dict(MOCK, payTo="first")  # the first settleable offer is paid
    state = read_policy(policy)
    (quote_id, reservation), = state["reservations"].items()
    assert payload["payload"]["nonce"] == quote_id and reservation["holders"] == 1

    for name in ["none", "badsettle"]:
        doc, body, _ = fetch(kind, client, server.url(f"/pay/{name}"))
        assert doc == {"status": "paid", "http_status": 200, "settlement": None}, name
    assert counter(policy) == 15

    doc, body, _ = fetch(kind, client, server.url("/pay/refuse"))
    assert doc == {"status": "provider_refused", "http_status": 402, "error": "payment refused by the server"}
    assert body == b"" and counter(policy) == 15  # released on a mock network
    doc, _, _ = fetch(kind, client, server.url("/pay/excerpt"))
    assert doc["error"] == text[:255].decode() + "\ufffd"
    doc, _, _ = fetch(kind, client, server.url("/pay/big"))
    assert doc == {"status": "transport_error", "retryable": False,
                   "error": f"reading the paid response body: response body exceeded the {BODY_CAP}-byte cap"}
    assert counter(policy) == 20  # a 2xx whose body could not be read: the spend stays
    assert not server.errors


@pytest.mark.parametrize("outcome, body, status, error", [
    ("redirect", b"file:///etc/passwd", 302,
     "the paid retry was answered with a 302 redirect to `file:///etc/passwd`, which is not followed"),
    ("unavailable", b"", 503, "the paid retry was answered with status 503 and no body"),
])
def test_a_paid_retry_refused_without_a_body_says_what_came_back(server, policy, outcome, body, status, error):
    server.demands["x"] = Demand(accepts=[MOCK], outcome=outcome, body=body)
    doc, got, _ = fetch(Sync, make(Sync, policy), server.url("/pay/x"))
    assert doc == {"status": "provider_refused", "http_status": status, "error": error} and got == b""
    assert counter(policy) == 0 and not server.errors  # released on a mock network


def test_approval_holds_and_reuse(kind, server, policy):
    server.demands["m"] = Demand(accepts=[MOCK])
    client = make(kind, policy, payment_profile=None)  # production: every mock spend is held
    doc, body, _ = fetch(kind, client, server.url("/pay/m"))
    assert doc["status"] == "requires_payment_approval" and body == b""
    quote_id = doc["quote_id"]
    assert doc["approve_hint"] == f"approve quote {quote_id} via the payments consent API (operator surface)"
    assert doc["policy_reason"].startswith("mock-network auto-allow requires a dev/test profile")
    state = read_policy(policy)
    assert state["approvals"][quote_id]["capability"] == "x402-http/127.0.0.1"
    # Held again: a second attempt is a new quote with its own hold.
    again, _, _ = fetch(kind, client, server.url("/pay/m"))
    assert again["quote_id"] != quote_id
    # The operator approves the first; the next fetch pays that very quote and consumes it.
    state = read_policy(policy)
    state["approvals"][quote_id]["state"] = "approved"
    with open(policy, "w") as f:
        json.dump(state, f)
    doc, _, _ = fetch(kind, client, server.url("/pay/m"))
    assert doc["status"] == "paid"
    assert server.demands["m"].paid[-1]["payload"]["nonce"] == quote_id
    state = read_policy(policy)
    assert quote_id not in state["approvals"] and quote_id in state["reservations"]
    # An approval whose offer has changed by one byte is dropped, not paid.
    state["approvals"][again["quote_id"]]["state"] = "approved"
    with open(policy, "w") as f:
        json.dump(state, f)
    server.demands["m"].accepts = [dict(MOCK, amount="6")]
    doc, _, _ = fetch(kind, client, server.url("/pay/m"))
    assert doc["status"] == "requires_payment_approval" and doc["quote_id"] != again["quote_id"]
    assert again["quote_id"] not in read_policy(policy)["approvals"]


def test_payers(kind, server, policy):
    server.demands["m"] = Demand(accepts=[MOCK])
    me = _vyx.Identity.generate()
    for client in [make(kind, policy), make(kind, policy), make(kind, policy, identity=me)]:
        assert fetch(kind, client, server.url("/pay/m"))[0]["status"] == "paid"
    payers = [p["payload"]["mock_authorization"] for p in server.demands["m"].paid]
    assert payers[0] != payers[1] and payers[2] == me.entity_id.hex()


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_evm_payments_signed_by_an_independent_signer(kind, server, policy):
    with open(policy, "w") as f:
        json.dump({"defaults": {"allowed_networks": ["eip155:8453"]}}, f)
    server.demands["e"] = Demand(accepts=[dict(BASE, network="solana:x"), BASE, MOCK])
    server.demands["refuse"] = Demand(accepts=[BASE], outcome="refuse")
    seen = []

    def signer(typed_json):
        seen.append(typed_json)
        return evm_signer(typed_json)

    client = make(kind, policy, payment_profile="production", payment_signer_address=PAYER, payment_signer=signer)
    doc, body, _ = fetch(kind, client, server.url("/pay/e"))
    assert doc["status"] == "paid" and body == b"paid content", doc
    assert not server.errors
    auth = server.demands["e"].paid[0]["payload"]["authorization"]
    assert auth["from"] == PAYER and int(auth["validBefore"]) - int(auth["validAfter"]) <= 3600
    # The callable got compact JSON with keys in ascending order at every level.
    typed = json.loads(seen[0])
    assert seen[0] == json.dumps(typed, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert counter(policy, "eip155:8453", BASE["asset"]) == 1000

    # A refusal on a real network keeps the reservation.
    doc, _, _ = fetch(kind, client, server.url("/pay/refuse"))
    assert doc["status"] == "provider_refused"
    assert counter(policy, "eip155:8453", BASE["asset"]) == 2000

    # Signer failures come back as transport errors, and give the reservation back.
    class Wallet:
        def __call__(self, typed_json):
            raise ValueError("no key")

    async def coroutine_signer(typed_json):
        return "0x"

    failures = [
        (Wallet(), "payment signer raised: ValueError: no key"),
        (lambda t: b"0x00", "payment signer must return the 0x-hex signature string: TypeError: "),
        (lambda t: None, "payment signer must return the 0x-hex signature string: TypeError: "),
        (coroutine_signer, "payment signer must return the 0x-hex signature string: TypeError: "),
    ]
    for failing, text in failures:
        bad = make(kind, policy, payment_profile="production", payment_signer_address=PAYER, payment_signer=failing)
        doc, _, _ = fetch(kind, bad, server.url("/pay/e"))
        assert doc["status"] == "transport_error" and doc["retryable"] is False
        assert doc["error"].startswith("settlement signer: " + text), doc
    assert counter(policy, "eip155:8453", BASE["asset"]) == 2000


def test_async_fetch_needs_a_running_loop(policy):
    client = _vyx.AsyncPaymentHttpClient(policy)
    with pytest.raises(RuntimeError):
        client.fetch_paid("https://example.com/")


def test_a_body_slower_than_the_time_out_is_retryable(server, policy):
    doc, body, _ = fetch(Sync, make(Sync, policy), server.url("/slow"))
    assert doc["status"] == "transport_error" and doc["retryable"] is True and body == b""
    assert doc["error"].startswith("reading the response body: ")


def test_cancelling_an_async_fetch_aborts_it(server, policy):
    client = make(Async, policy)

    async def go():
        slow = asyncio.ensure_future(client.fetch_paid(server.url("/slow")))
        await asyncio.sleep(0.5)
        slow.cancel()
        with pytest.raises(asyncio.CancelledError):
            await slow
        # The client goes on serving.
        return await asyncio.wait_for(client.fetch_paid(server.url("/plain")), 10)

    status, body = asyncio.run(go())
    assert json.loads(status)["status"] == "fetched" and body == b"hello"


# ---- the policy file on small, full and read-only file systems, and other accounts ----

@pytest.mark.parametrize("before", [None, 0o644, 0o666], ids=["made here", "0644", "0666"])
def test_no_other_account_can_open_the_policy_lock(server, before):
    # Whoever can open the lock file can hold it for good and stop every paid fetch.
    server.demands["ok"] = Demand(accepts=[MOCK])
    with open_directory() as d:
        policy = d / "spend.json"
        if before is not None:  # left by an earlier build
            fd = os.open(f"{policy}.lock", os.O_WRONLY | os.O_CREAT, 0o600)
            os.fchmod(fd, before)
            os.close(fd)
        doc, _, _ = fetch(Sync, make(Sync, str(policy)), server.url("/pay/ok"))
        assert doc["status"] == "paid"
        assert_only_the_owner_can_lock(f"{policy}.lock")
        assert os.stat(policy).st_mode & 0o777 == 0o600


def test_a_full_or_read_only_file_system_pays_nothing_and_keeps_the_policy(kind, server, tmp_path):
    server.demands["ok"] = Demand(accepts=[MOCK])
    with tmpfs(tmp_path / "mnt") as mnt:
        policy = mnt / "spend.json"
        client = make(kind, str(policy))
        for _ in range(60):  # a policy of some 9 KiB, more than the room left below
            assert fetch(kind, client, server.url("/pay/ok"))[0]["status"] == "paid"
        kept = policy.read_bytes()
        assert len(kept) > 8192
        paid = len(server.demands["ok"].paid)
        cases = [(0, f"{mnt}/spend.tmp.{os.getpid()}: No space left on device"),
                 (4096, f"{mnt}/spend.tmp.{os.getpid()}: No space left on device"),
                 (None, f"{policy}.lock: Read-only file system")]
        for room, shown in cases:
            with (filled(mnt, room) if room is not None else read_only(mnt)):
                doc, body, _ = fetch(kind, client, server.url("/pay/ok"))
                assert doc == {"status": "transport_error", "retryable": False,
                               "error": f"payment store I/O error at {shown}"}, room
                assert body == b"" and len(server.demands["ok"].paid) == paid  # nothing was sent
                assert policy.read_bytes() == kept
                assert sorted(os.listdir(mnt)) == sorted(["spend.json", "spend.json.lock"] + ["filler"] * (room is not None))
        assert fetch(kind, client, server.url("/pay/ok"))[0]["status"] == "paid"
        assert counter(str(policy)) == 5 * (paid + 1)


def test_the_first_save_removes_what_saves_killed_in_gone_processes_left(server, tmp_path):
    # A state's copy left by a killed save may be as large as the state; nothing else removes it.
    server.demands["ok"] = Demand(accepts=[MOCK])
    policy = tmp_path / "spend.json"
    with leftovers_of_killed_saves(tmp_path, "spend") as (remove, keep):
        assert fetch(Sync, make(Sync, str(policy)), server.url("/pay/ok"))[0]["status"] == "paid"
        assert sorted(os.listdir(tmp_path)) == sorted(keep + ["spend.json", "spend.json.lock"])
