"""Subnet administration on two loopback nodes: signed control facts, boundary declarations
and gateway credentials (all or nothing), with every refusal's envelope and `kind`. Facts and
grants are signed here with python3-cryptography."""

import struct
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import vyx

PSK = "cd" * 32
ROOT_KEY = Ed25519PrivateKey.from_private_bytes(b"r" * 32)
OTHER_KEY = Ed25519PrivateKey.from_private_bytes(b"o" * 32)
AUTHORITY = b"A" * 32
NODE_SEED = b"n" * 32


def public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def make_mesh(subnet=(1,), seed=NODE_SEED):
    kw = {"subnet": list(subnet)}
    return vyx.VyxMesh(
        "127.0.0.1:0",
        PSK,
        identity_seed=seed,
        subnet_authorities=[
            {"authority_hex": AUTHORITY.hex(), "root_hexes": [public(ROOT_KEY).hex()], "maximum_grant_lifetime_secs": 86400}
        ],
        **kw,
    )


@pytest.fixture
def nodes():
    a, b = make_mesh(), make_mesh(seed=b"m" * 32)
    yield a, b
    a.shutdown()
    b.shutdown()


def descriptor(seq, subnet=0x01000000, epoch=0, key=ROOT_KEY):
    body = bytes([1]) + AUTHORITY + struct.pack("<II", subnet, epoch) + public(key) + struct.pack("<QQ", seq, 0)
    return bytes([1]) + body + key.sign(b"vyx.subnet.descriptor.v1" + body)


def test_control_facts_apply_once_per_node(nodes):
    a, b = nodes
    fact = descriptor(1)
    assert vyx.apply_subnet_control_fact(a, fact) == {"kind": "descriptor", "applied": True}
    assert vyx.apply_subnet_control_fact(a, fact) == {"kind": "descriptor", "applied": False}
    # The other node keeps its own stores.
    assert vyx.apply_subnet_control_fact(b, fact) == {"kind": "descriptor", "applied": True}
    assert vyx.apply_subnet_control_fact(a, descriptor(2))["applied"] is True


@pytest.mark.parametrize(
    "fact, kind",
    [
        (b"", "invalid_format"),
        (b"\x09" + bytes(10), "invalid_format"),
        (descriptor(1)[:-1], "invalid_format"),
        (descriptor(1, key=OTHER_KEY), "issuer_not_authorized"),
        (descriptor(1)[:-1] + bytes([descriptor(1)[-1] ^ 1]), "invalid_signature"),
    ],
)
def test_refused_facts_raise_the_envelope(nodes, fact, kind):
    with pytest.raises(vyx.SubnetProvisionError) as e:
        vyx.apply_subnet_control_fact(nodes[0], fact)
    assert str(e.value) == f"subnet:{kind}" and e.value.kind == kind
    assert type(e.value).__mro__[1] is Exception


def test_declarations(nodes):
    a, _ = nodes
    assert vyx.declare_subnet_boundaries(a, {"authority_hex": AUTHORITY.hex(), "topology_epoch": 0,
                                             "boundaries": [[3], [1], [3], [1, 2]]}) is None
    cases = [
        ({"authority_hex": "a" * 63, "topology_epoch": 0, "boundaries": []}, "invalid_id_hex"),
        ({"authority_hex": "a" * 64, "topology_epoch": 0, "boundaries": [[1, 2, 3, 4, 5]]}, "path_too_deep"),
        ({"authority_hex": "zz", "topology_epoch": 0, "boundaries": [[256]]}, "invalid_path_level"),
    ]
    for declaration, kind in cases:
        with pytest.raises(vyx.SubnetProvisionError) as e:
            vyx.declare_subnet_boundaries(a, declaration)
        assert e.value.kind == kind and str(e.value) == f"subnet:{kind}"
    for missing in ["authority_hex", "topology_epoch", "boundaries"]:
        d = {"authority_hex": "a" * 64, "topology_epoch": 0, "boundaries": []}
        del d[missing]
        with pytest.raises(KeyError, match=f"missing '{missing}'"):
            vyx.declare_subnet_boundaries(a, d)
    with pytest.raises(TypeError):
        vyx.declare_subnet_boundaries(a, {"authority_hex": "a" * 64, "topology_epoch": 0, "boundaries": ["12"]})
    with pytest.raises(TypeError):
        vyx.declare_subnet_boundaries(a, [])


def grant(subject, scope=0x01000000, rights=1, start=None, window=3600, key=ROOT_KEY, epoch=0, serial=0):
    start = int(time.time()) - 10 if start is None else start
    body = (bytes([1]) + AUTHORITY + struct.pack("<II", scope, epoch) + public(key) + subject
            + struct.pack("<BIQQQ", rights, serial, start, start + window, 7))
    assert len(body) == 134
    return body + key.sign(b"vyx.subnet.grant.v1" + body)


def issuer_grant(subject_key, scope=0, rights=7, start=None, window=7200):
    start = int(time.time()) - 100 if start is None else start
    body = (bytes([1]) + AUTHORITY + struct.pack("<II", scope, 0) + public(subject_key)
            + struct.pack("<BIQQ", rights, 0, start, start + window))
    assert len(body) == 94
    return body + ROOT_KEY.sign(b"vyx.subnet.issuer-grant.v1" + body)


def form1(g):
    return b"\x01" + g


def form2(i, g):
    return b"\x02" + i + g


def test_gateway_credentials_verify_and_install(nodes):
    a, _ = nodes
    me = vyx.Identity.from_seed(NODE_SEED).entity_id
    now = int(time.time())
    assert vyx.install_subnet_gateway_credentials(a, []) is None
    assert vyx.install_subnet_gateway_credentials(a, [form1(grant(me)), form1(grant(me, rights=2))]) is None
    assert vyx.install_subnet_gateway_credentials(a, [form1(grant(me, start=now + 30))]) is None
    by_issuer = grant(me, key=OTHER_KEY)
    assert vyx.install_subnet_gateway_credentials(a, [form2(issuer_grant(OTHER_KEY), by_issuer)]) is None
    cases = [
        ([form1(grant(me)), form1(grant(me))[:-1]], "invalid_format"),
        ([b""], "invalid_format"),
        ([form1(grant(me, rights=8))], "invalid_rights"),
        ([form1(grant(me, window=0))], "invalid_validity_window"),
        ([form1(grant(bytes(32)))], "wrong_subject"),
        ([form1(by_issuer)], "issuer_not_authorized"),
        ([form1(grant(me, start=now + 120))], "not_yet_valid"),
        ([form1(grant(me, start=now - 4000))], "expired"),
        ([form1(grant(me, window=90000))], "lifetime_too_wide"),
        ([form1(grant(me, epoch=1))], "wrong_topology_epoch"),
        ([form2(issuer_grant(OTHER_KEY, scope=0x02000000), by_issuer)], "scope_not_ancestor"),
        ([form2(issuer_grant(OTHER_KEY, rights=2), by_issuer)], "issuer_attenuation_broadened"),
        ([form1(grant(me, scope=0x01000000 | (i + 1) << 16, rights=2)) for i in range(33)], "too_many_gateway_contexts"),
    ]
    for sets, kind in cases:
        with pytest.raises(vyx.SubnetProvisionError) as e:
            vyx.install_subnet_gateway_credentials(a, sets)
        assert (str(e.value), e.value.kind) == (f"subnet:{kind}", kind), kind
    with pytest.raises(TypeError, match="credential_sets"):
        vyx.install_subnet_gateway_credentials(a, [bytearray(199)])


def test_a_member_scope_must_contain_the_node_subnet():
    node = make_mesh(subnet=[2, 1])
    try:
        me = vyx.Identity.from_seed(NODE_SEED).entity_id
        vyx.install_subnet_gateway_credentials(node, [form1(grant(me, scope=0x02000000, rights=1))])
        with pytest.raises(vyx.SubnetProvisionError, match="^subnet:scope_not_ancestor$"):
            vyx.install_subnet_gateway_credentials(node, [form1(grant(me, scope=0x03000000, rights=1))])
    finally:
        node.shutdown()


def test_a_shut_down_node_is_reported_before_the_content():
    node = make_mesh()
    node.shutdown()
    for call in [
        lambda: vyx.apply_subnet_control_fact(node, b""),
        lambda: vyx.declare_subnet_boundaries(node, {}),
        lambda: vyx.install_subnet_gateway_credentials(node, [b""]),
    ]:
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


def test_configuration_refusals_carry_their_kind():
    with pytest.raises(vyx.SubnetProvisionError) as e:
        vyx.VyxMesh("127.0.0.1:0", PSK, subnet_attachment=[1, 256])
    assert e.value.kind == "invalid_path_level"
