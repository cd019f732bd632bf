"""The org client and org serving on two (or three) loopback nodes with real authority
directories, credentials, grants and audience secret files: bind, private calls of the own
organisation and across organisations through a grant, the caller record handed to handlers,
per-request failures, admission denials, and a service whose handlers hang."""

import json
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import vyx
from mesh_helpers import connect_pair, mesh
from org_files import OrgKey, capability_id, grant, membership_cert, write_audience_secret, write_authority_dir
from org_nodes import CONSUMER_SEED, ORG, PROVIDER_SEED, credentials, dispatcher, org_node, wait_for

OTHER = OrgKey(0x31)
AUDIENCE_KEY = b"\xb1" * 32
CALL_RIGHTS = 3  # DISCOVER | CALL


@pytest.fixture
def org_pair(tmp_path):
    p, c = org_node(tmp_path, "p", PROVIDER_SEED), org_node(tmp_path, "c", CONSUMER_SEED)
    connect_pair(p, c)
    p.start()
    c.start()
    yield p, c
    c.shutdown()
    p.shutdown()


def first_call(client, service, body=b"", exported=False):
    """The first call waits for the provider's announcement to reach the caller. A service served
    right after another may go out only with the next announcement, after the node's minimum
    interval between announcements (10 s) when the first left on its own."""
    call = client.call_exported if exported else client.call

    def attempt():
        try:
            return (call(service, body),)
        except vyx.OrgDiscoveryError as e:
            assert "no_authorized_provider" in str(e)
            return None

    got = wait_for(attempt, timeout=20)
    assert got, "the provider was never discovered"
    return got[0]


def test_a_same_org_call_and_the_caller_record(org_pair):
    p, c = org_pair
    seen = []

    def handler(caller, request):
        seen.append((caller, request))
        return b"" if request == b"empty" else b"echo:" + request

    with vyx.serve_org(p, "svc", "same_org", handler) as h:
        with vyx.OrgClient.bind(c, credentials(c)) as client:
            assert client.acting_org == ORG.id and client.caller == c.entity_id
            assert first_call(client, "svc", b"hi") == b"echo:hi"
            assert client.call("svc", b"empty") == b""  # an empty body is a response like any other
        assert client.is_closed
    assert h.is_closed
    caller, request = seen[0]
    assert request == b"hi"
    assert list(caller) == ["entity", "acting_org", "provider_org", "provider", "capability", "is_same_org"]
    assert caller == {"entity": c.entity_id, "acting_org": ORG.id, "provider_org": ORG.id, "provider": p.entity_id,
                      "capability": capability_id("vrpc:svc"), "is_same_org": True}


def test_per_request_failures_reach_the_caller_and_the_service_stays(org_pair):
    p, c = org_pair

    def handler(caller, request):
        if request == b"raise":
            raise ValueError("boom")
        return {b"str": "text", b"none": None, b"array": bytearray(b"ab"), b"ints": [1, 2]}[request]

    served = vyx.serve_org(p, "svc", "SameOrg", handler)  # noqa: F841 (the handle keeps it served)
    client = vyx.OrgClient.bind(c, credentials(c))
    first_call(client, "svc", b"array")
    cases = [
        (b"raise", "org:rpc:server_error: rpc: server returned status 0x8001: org handler raised: ValueError: boom"),
        (b"str", "org:rpc:server_error: rpc: server returned status 0x0006: org handler must return bytes: "),
        (b"none", "org:rpc:server_error: rpc: server returned status 0x0006: org handler must return bytes: "),
    ]
    for body, text in cases:
        with pytest.raises(vyx.OrgError) as e:
            client.call("svc", body)
        assert type(e.value) is vyx.OrgError and str(e.value).startswith(text)
    assert client.call("svc", b"array") == b"ab" and client.call("svc", b"ints") == b"\x01\x02"


def test_bodies_past_one_packet_up_to_the_codec_limit_each_way(org_pair):
    """Requests and replies travel in pieces up to 4 MiB; one byte more fails that call, naming
    the limit, and the service goes on."""
    p, c = org_pair
    limit = 4 << 20

    def handler(caller, request):
        return b"r" * int(request[5:]) if request.startswith(b"size:") else b"%d" % len(request)

    with vyx.serve_org(p, "svc", "same_org", handler), vyx.OrgClient.bind(c, credentials(c)) as client:
        first_call(client, "svc")
        for n in (64 << 10, limit):
            assert client.call("svc", b"q" * n) == b"%d" % n
            assert client.call("svc", b"size:%d" % n) == b"r" * n
        cases = [(b"q" * (limit + 1), "org:rpc:codec_encode: "), (b"size:%d" % (limit + 1), "org:rpc:server_error: ")]
        for request, lead in cases:
            with pytest.raises(vyx.OrgError) as e:
                client.call("svc", request)
            assert str(e.value).startswith(lead) and str(e.value).endswith(f"length {limit + 1} exceeds limit {limit} for body")
        assert client.call("svc", b"x") == b"1"


def test_a_hung_handler_holds_its_places_and_the_excess_is_refused_without_a_thread(org_pair):
    p, c = org_pair
    release = threading.Event()
    started = []

    def hang(caller, request):
        started.append(request)
        release.wait(30)
        return b"late"

    served = [vyx.serve_org(p, "hang", "same_org", hang, handler_timeout_ms=300),
              vyx.serve_org(p, "other", "same_org", lambda caller, request: b"other")]  # noqa: F841
    client = vyx.OrgClient.bind(c, credentials(c))
    first_call(client, "other")
    try:
        with ThreadPoolExecutor(24) as pool:
            futures = [pool.submit(lambda: client.call("hang", b"x")) for _ in range(24)]
            errors = [str(f.exception(timeout=20)) for f in futures]
        timed_out = [e for e in errors if e.endswith("org handler did not respond within 300 ms")]
        overloaded = [e for e in errors if e.endswith("service overloaded: all 16 blocking handler places are taken")]
        # 16 handlers hold their threads past their time limit; the other calls took none.
        assert len(timed_out) == 16 and len(overloaded) == 8, errors
        assert len(started) == 16
        t0 = time.monotonic()
        with pytest.raises(vyx.OrgError, match="status 0x0004: service overloaded"):
            client.call("hang", b"x")
        assert time.monotonic() - t0 < 2
        assert client.call("other", b"") == b"other"  # the pool every Python handler shares is not exhausted
    finally:
        release.set()
    assert wait_for(lambda: _answers(client, "hang")) == b"late"


def _answers(client, service):
    try:
        return client.call(service, b"x")
    except vyx.OrgError:
        return None


def test_binding(tmp_path, org_pair):
    p, c = org_pair
    creds = credentials(c)
    vyx.OrgClient.bind(c, creds).close()
    assert repr(creds) == "OrgCredentials(consumed)"
    with pytest.raises(vyx.OrgCredentialsError) as e:
        vyx.OrgClient.bind(c, creds)
    assert str(e.value) == ("org:credentials:already_consumed: these OrgCredentials were already bound; construct a "
                            "new set to bind again")

    def refused(m, creds, code, detail):
        with pytest.raises(vyx.OrgCredentialsError) as e:
            vyx.OrgClient.bind(m, creds)
        assert str(e.value) == f"org:credentials:{code}: org credentials: {detail}"
        assert repr(creds) == "OrgCredentials(consumed)"  # consumed by the failed bind too

    fresh = mesh()
    try:
        refused(fresh, credentials(fresh), "persistent_identity_required",
                "the mesh has no configured durable identity — build it with MeshBuilder::identity(..) before binding "
                "org credentials")
    finally:
        fresh.shutdown()
    bare = mesh(identity_seed=b"\x41" * 32)
    try:
        refused(bare, credentials(bare), "node_authority_required",
                "no node authority is installed — adopt this node before binding org credentials")
    finally:
        bare.shutdown()
    refused(c, credentials(c, org=OTHER, membership=membership_cert(OTHER, c.entity_id),
                           disp=dispatcher(OTHER, c.entity_id)), "node_authority_org_mismatch",
            f"node authority owner org OrgId({ORG.id[:8].hex()}) does not match the membership org "
            f"OrgId({OTHER.id[:8].hex()})")
    stranger = OrgKey(0x45).id
    refused(c, vyx.OrgCredentials(membership_cert(ORG, stranger), dispatcher(ORG, stranger), [], []),
            "member_binding_mismatch",
            f"membership names EntityId({stranger[:8].hex()}...) but this mesh's identity is "
            f"EntityId({c.entity_id[:8].hex()}...)")
    with pytest.raises(TypeError, match="argument 'credentials'"):
        vyx.OrgClient.bind(c, b"x")


def test_a_closed_client_and_a_shut_down_mesh(tmp_path):
    m = org_node(tmp_path, "n", CONSUMER_SEED)
    client = vyx.OrgClient.bind(m, credentials(m))
    creds = credentials(m)
    client.close()
    client.close()
    closed = "org:credentials:closed: this OrgClient has been closed"
    for use in (lambda: client.acting_org, lambda: client.caller, lambda: client.call("s", b""),
                lambda: client.call_exported("s", b"")):
        with pytest.raises(vyx.OrgCredentialsError, match=closed):
            use()
    assert client.is_closed
    with pytest.raises(TypeError):
        client.call("s", bytearray(b""))  # converted before the closed check
    m.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.OrgClient.bind(m, creds)
    assert repr(creds) == "OrgCredentials(unbound)"


def test_refusals_before_anything_is_sent(org_pair):
    p, c = org_pair
    now = int(time.time())

    def expired(org, member, ago):
        import struct
        body = org.id + member + struct.pack("<QQIQ", now - 5000, now - ago, 3, 7)
        return body + org.sign(b"vyx-org-cert-v1" + body)

    cases = [
        (credentials(c, membership=expired(ORG, c.entity_id, 400)), vyx.OrgCredentialsError,
         "org:credentials:not_currently_valid: org credentials: membership is not currently valid: certificate expired"),
        (credentials(c, disp=dispatcher(ORG, c.entity_id, scope=capability_id("vrpc:else"))), vyx.OrgCredentialsError,
         "org:credentials:dispatcher_scope_excludes_capability: org credentials: the dispatcher grant does not cover "
         f"capability {capability_id('vrpc:svc').hex()}"),
        (credentials(c), vyx.OrgDiscoveryError,
         "org:discovery:no_authorized_provider: org discovery: no authorized provider for capability "
         f"{capability_id('vrpc:svc').hex()} (0 private candidate(s) considered)"),
    ]
    for creds, exc, text in cases:
        client = vyx.OrgClient.bind(c, creds)
        with pytest.raises(exc) as e:
            client.call("svc", b"")
        assert str(e.value) == text
        client.close()


def test_serve_org_refusals(org_pair, tmp_path):
    p, c = org_pair
    with pytest.raises(TypeError, match=r"^serve_org handler must be callable: handler\(caller: dict, request: "
                       r"bytes\) -> bytes$"):
        vyx.serve_org(p, "svc", "same_org", 5)
    for access in ("same-org", "GRANTED", "sameorg"):
        with pytest.raises(ValueError) as e:
            vyx.serve_org(p, "svc", access, len)
        assert str(e.value) == f"access must be 'same_org' or 'granted', got \"{access}\""
    h = vyx.serve_org(p, "svc", "granted", len, handler_timeout_ms=0)
    with pytest.raises(RuntimeError, match=r"^org serve registration failed: already serving service `svc` on this "
                       r"node$"):
        vyx.serve_org(p, "svc", "same_org", len)
    h.close()
    bare = mesh(identity_seed=b"\x42" * 32)
    try:
        with pytest.raises(RuntimeError) as e:
            vyx.serve_org(bare, "not a valid name!", "same_org", len)
        assert str(e.value) == ("org serve registration failed: protected service `not a valid name!` requires an "
                                "installed node authority; adopt one before serving")
    finally:
        bare.shutdown()
        with pytest.raises(TypeError, match="must be callable"):
            vyx.serve_org(bare, "svc", "same_org", None)  # the callable check comes first
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            vyx.serve_org(bare, "svc", "same_org", len)


def test_a_revoked_caller_is_denied_with_one_coarse_reason(tmp_path):
    p = mesh(identity_seed=PROVIDER_SEED)
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    d = write_authority_dir(str(tmp_path / "p"), ORG, p.entity_id)
    with open(os.path.join(d, "revocation-state.json"), "w") as f:
        json.dump({"version": 1, "floors": [{"org": ORG.id.hex(), "member": c.entity_id.hex(), "floor": 9}]}, f)
    vyx.install_org_authority(p, d)
    connect_pair(p, c)
    p.start()
    c.start()
    try:
        served = vyx.serve_org(p, "svc", "same_org", lambda caller, request: b"never")  # noqa: F841
        client = vyx.OrgClient.bind(c, credentials(c))
        with pytest.raises(vyx.OrgAdmissionDeniedError) as e:
            first_call(client, "svc")
        assert str(e.value) == "org:admission_denied:denied" and e.value.args == ("org:admission_denied:denied",)
    finally:
        c.shutdown()
        p.shutdown()


@pytest.fixture
def granted(tmp_path):
    """A provider of ORG serving "svc" to OTHER's members through one grant to OTHER."""
    p, c = org_node(tmp_path, "p", PROVIDER_SEED), org_node(tmp_path, "c", CONSUMER_SEED, org=OTHER)
    g = grant(ORG, OTHER, "vrpc:svc", AUDIENCE_KEY, rights=CALL_RIGHTS)
    secrets = tmp_path / "secrets"
    secrets.mkdir(mode=0o700)
    path = write_audience_secret(str(secrets / "aud"), g, AUDIENCE_KEY)
    vyx.install_provider_grant_audience(p, g, path)
    connect_pair(p, c)
    p.start()
    c.start()
    yield p, c, g, path, secrets
    c.shutdown()
    p.shutdown()


def test_a_call_across_organisations_through_a_grant(granted):
    p, c, g, path, _ = granted
    seen = []
    # Bound first: the caller opens what is sealed for the grant's audience once it holds the lease.
    first = vyx.OrgClient.bind(c, credentials(c, org=OTHER, grants=[g], paths=[path]))
    second = vyx.OrgClient.bind(c, credentials(c, org=OTHER, grants=[g], paths=[path]))  # shares the lease
    served = vyx.serve_org(p, "svc", "granted", lambda caller, request: seen.append(caller) or b"granted")  # noqa: F841
    assert first_call(first, "svc") == b"granted"
    assert seen[0]["acting_org"] == OTHER.id and seen[0]["provider_org"] == ORG.id and not seen[0]["is_same_org"]
    first.close()
    assert second.call("svc", b"") == b"granted"  # the lease stays while the second client holds it
    # Without the grant the provider of another organisation is never authorised.
    plain = vyx.OrgClient.bind(c, credentials(c, org=OTHER))
    with pytest.raises(vyx.OrgDiscoveryError, match="no_authorized_provider"):
        plain.call("svc", b"")


def test_two_grants_for_one_provider_are_ambiguous(granted):
    p, c, g, path, secrets = granted
    warm = vyx.OrgClient.bind(c, credentials(c, org=OTHER, grants=[g], paths=[path]))
    served = vyx.serve_org(p, "svc", "granted", lambda caller, request: b"granted")  # noqa: F841
    first_call(warm, "svc")
    twin = grant(ORG, OTHER, "vrpc:svc", AUDIENCE_KEY, grant_byte=0x62, rights=CALL_RIGHTS, target=(1, p.entity_id))
    client = vyx.OrgClient.bind(c, credentials(c, org=OTHER, grants=[g, twin], paths=[path]))
    with pytest.raises(vyx.OrgCredentialsError) as e:
        client.call("svc", b"")
    cap = capability_id("vrpc:svc").hex()
    assert str(e.value) == (f"org:credentials:ambiguous_capability_grant: org credentials: capability {cap} is "
                            f"authorized by 2 overlapping grants ([\"{g[:32].hex()}\", \"{twin[:32].hex()}\"]) — remove "
                            "the ambiguity or use the low-level OrgProofIntent seam")


def skewed_node(tmp_path, skew):
    m = mesh(identity_seed=CONSUMER_SEED)
    d = write_authority_dir(str(tmp_path / f"skew{skew}"), ORG, m.entity_id)
    path = os.path.join(d, "owner-membership.json")
    with open(path) as f:
        doc = json.load(f)
    doc["verification_skew_secs"] = skew
    with open(path, "w") as f:
        json.dump(doc, f)
    vyx.install_org_authority(m, d)
    return m


@pytest.mark.parametrize("skew, expired_ago, text", [
    (30, 20, None),  # within the skew: on to discovery
    (30, 40, "membership is not currently valid: certificate expired"),
    (0, 1, "membership is not currently valid: certificate expired"),
])
def test_currency_is_checked_within_the_authority_skew(tmp_path, skew, expired_ago, text):
    import struct
    m = skewed_node(tmp_path, skew)
    try:
        now = int(time.time())
        cert = None
        if expired_ago is not None:
            body = ORG.id + m.entity_id + struct.pack("<QQIQ", now - 5000, now - expired_ago, 3, 7)
            cert = body + ORG.sign(b"vyx-org-cert-v1" + body)
        client = vyx.OrgClient.bind(m, credentials(m, membership=cert))
        with pytest.raises(vyx.OrgError) as e:
            client.call("svc", b"")
        if text is None:
            assert type(e.value) is vyx.OrgDiscoveryError
        else:
            assert str(e.value) == "org:credentials:not_currently_valid: org credentials: " + text
    finally:
        m.shutdown()




@pytest.mark.parametrize("caller_links, high_serves, answered_by", [
    (("low", "high"), True, b"low"),  # both direct: the lower provider id
    (("high",), True, b"high"),  # the lower one is not direct: the other
    (("high",), False, None),  # the only provider is not direct: nothing is sent
])
def test_selection_takes_the_lowest_provider_with_a_direct_session(tmp_path, caller_links, high_serves, answered_by):
    """Two providers of one service; a provider the caller has no session with is reached only
    through the other, which relays its sealed announcement."""
    a, b = org_node(tmp_path, "a", b"\x51" * 32), org_node(tmp_path, "b", b"\x52" * 32)
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    low, high = sorted((a, b), key=lambda m: m.entity_id)
    nodes = {"low": low, "high": high}
    try:
        connect_pair(low, high)
        for name in caller_links:
            connect_pair(nodes[name], c)
        for m in (low, high, c):
            m.start()
        served = [vyx.serve_org(m, "svc", "same_org", lambda caller, request, name=name: name)  # noqa: F841
                  for m, name in ((low, b"low"), (high, b"high")) if m is low or high_serves]
        client = vyx.OrgClient.bind(c, credentials(c))
        if answered_by is None:
            assert wait_for(lambda: _not_direct(client, "svc"), timeout=10)
            with pytest.raises(vyx.OrgDiscoveryError) as e:
                client.call("svc", b"")
            assert str(e.value) == (f"org:discovery:provider_not_direct: org discovery: provider "
                                    f"EntityId({low.entity_id[:8].hex()}...) has no direct session — protected "
                                    "calls are direct-only")
        else:
            time.sleep(0.5)  # a relayed announcement takes tens of milliseconds (see the case above)
            assert wait_for(lambda: all(_answers(client, "svc") == answered_by for _ in range(5)), timeout=10)
    finally:
        for m in (c, high, low):
            m.shutdown()

def _not_direct(client, service):
    try:
        client.call(service, b"")
    except vyx.OrgDiscoveryError as e:
        return "provider_not_direct" in str(e)
    return False
