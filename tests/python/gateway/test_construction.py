"""CapabilityGateway and AsyncCapabilityGateway construction: the argument checks in their fixed
order, what a gateway shows of itself, and its life after its VyxMesh is shut down."""

import json
import pathlib

import pytest

import vyx
from conftest import PSK

NOT_CALLABLE = "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)"
NEEDS_POLICY = ("payment_profile / payment_unsafe_mock_auto_allow / a payment signer require payment_policy_path "
                "(the shared spend-policy store)")
TOGETHER = "delegation_leaf and delegation_chain must be provided together"


def together(name):
    return (f"{name} and {name}_address must be provided together (the address names the payer; the callable "
            "signs its typed intent)")


@pytest.fixture(scope="module")
def node():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    yield mesh
    mesh.shutdown()


@pytest.fixture(scope="module")
def chain():
    """A root -> machine -> gateway chain and its leaf."""
    root, machine, leaf = vyx.Identity.generate(), vyx.Identity.generate(), vyx.Identity.generate()
    return vyx.DelegationChain.derive_gateway(root, machine, leaf, 3600), leaf


def test_every_check_in_its_order(node, chain, tmp_path):
    delegation, leaf = chain
    link = delegation.to_bytes()[1:170]
    policy = str(tmp_path / "spend.json")
    cases = [
        # Types come first, whatever else is wrong.
        ({"mesh": "mesh"}, TypeError, "argument 'mesh'"),
        ({"pin_store_path": pathlib.Path("p"), "delegation_chain": b"x"}, TypeError, "argument 'pin_store_path'"),
        ({"delegation_leaf": b"leaf", "delegation_chain": b"x"}, TypeError, "argument 'delegation_leaf'"),
        ({"delegation_chain": bytearray(b"x")}, TypeError, "argument 'delegation_chain'"),
        ({"payment_unsafe_mock_auto_allow": None}, TypeError, "argument 'payment_unsafe_mock_auto_allow'"),
        ({"payment_unsafe_mock_auto_allow": 1}, TypeError, "argument 'payment_unsafe_mock_auto_allow'"),
        ({"payment_signer_xrpl_address": 5, "payment_signer": "x"}, TypeError, "argument 'payment_signer_xrpl_address'"),
        # The delegation before any signer or payment argument.
        ({"delegation_chain": b"x", "payment_signer": "x"}, ValueError, TOGETHER),
        ({"delegation_leaf": leaf}, ValueError, TOGETHER),
        ({"delegation_leaf": leaf, "delegation_chain": b""}, ValueError,
         "delegation_chain is not a valid chain: InvalidFormat"),
        ({"delegation_leaf": leaf, "delegation_chain": bytes([9]) + link * 9}, ValueError,
         "delegation_chain is not a valid chain: InvalidFormat"),
        ({"delegation_leaf": leaf, "delegation_chain": delegation.to_bytes() + b"\0"}, ValueError,
         "delegation_chain is not a valid chain: InvalidFormat"),
        ({"delegation_leaf": vyx.Identity.generate(), "delegation_chain": delegation.to_bytes()}, ValueError,
         "delegation_chain's leaf does not match delegation_leaf's entity id"),
        # Then the signers, each with the one text.
        ({"payment_signer": "x", "payment_policy_path": policy}, ValueError, NOT_CALLABLE),
        ({"payment_signer_svm": 3, "payment_signer_svm_address": "a", "payment_policy_path": policy}, ValueError,
         NOT_CALLABLE),
        ({"payment_signer_xrpl": b"x", "payment_signer_xrpl_address": "a", "payment_policy_path": policy},
         ValueError, NOT_CALLABLE),
        # Pairs before the policy path.
        ({"payment_signer_svm": print}, ValueError, together("payment_signer_svm")),
        ({"payment_signer_address": "0x1", "payment_policy_path": policy}, ValueError, together("payment_signer")),
        ({"payment_profile": "dev_test"}, ValueError, NEEDS_POLICY),
        ({"payment_unsafe_mock_auto_allow": True}, ValueError, NEEDS_POLICY),
        ({"payment_signer_xrpl": print, "payment_signer_xrpl_address": "r"}, ValueError, NEEDS_POLICY),
        ({"payment_policy_path": policy, "payment_profile": "Production"}, ValueError,
         'unknown payment profile "Production" (expected "production" or "dev_test")'),
        ({"payment_policy_path": policy, "payment_profile": ""}, ValueError,
         'unknown payment profile "" (expected "production" or "dev_test")'),
    ]
    for cls in (vyx.CapabilityGateway, vyx.AsyncCapabilityGateway):
        for kwargs, error, text in cases:
            kwargs = dict(kwargs)
            mesh = kwargs.pop("mesh", node)
            with pytest.raises(error) as raised:
                cls(mesh, **kwargs)
            assert text in str(raised.value), (cls, kwargs)
            if error is ValueError:
                assert str(raised.value) == text, kwargs


def test_what_is_accepted(node, chain, tmp_path):
    delegation, leaf = chain
    policy = str(tmp_path / "spend.json")
    accepted = [
        {},
        {"payment_unsafe_mock_auto_allow": False},
        {"pin_store_path": str(tmp_path / "not" / "yet" / "pins.json")},
        {"delegation_leaf": leaf, "delegation_chain": delegation.to_bytes()},
        {"delegation_leaf": leaf, "delegation_chain": delegation.extend_to_subagent(leaf, leaf.entity_id).to_bytes()},
        {"payment_policy_path": policy},
        {"payment_policy_path": policy, "payment_profile": "dev-test"},
        {"payment_policy_path": policy, "payment_profile": "devtest", "payment_unsafe_mock_auto_allow": True},
        # A class is callable; an async function too (its signing then fails, not the construction).
        {"payment_policy_path": policy, "payment_signer_address": "0x1", "payment_signer": str,
         "payment_signer_svm_address": "s", "payment_signer_svm": lambda t: t,
         "payment_signer_xrpl_address": "r", "payment_signer_xrpl": test_what_is_accepted},
    ]
    for kwargs in accepted:
        vyx.CapabilityGateway(node, **kwargs)
        vyx.AsyncCapabilityGateway(node, **kwargs)
    assert not (tmp_path / "spend.json").exists() and not (tmp_path / "not").exists()
    # Positionally, in the documented order.
    g = vyx.CapabilityGateway(node, None, leaf, delegation.to_bytes(), policy, "dev_test", True)
    assert json.loads(g.pending_payments()) == {"pending": [], "status": "ok"}
    with pytest.raises(TypeError):
        vyx.AsyncCapabilityGateway(vyx.AsyncVyxMesh(node))


def test_representation_and_pin_store_path(node):
    plain = vyx.CapabilityGateway(node)
    assert repr(plain) == "CapabilityGateway(pin_store=None)" and plain.pin_store_path is None
    assert repr(vyx.AsyncCapabilityGateway(node)) == "AsyncCapabilityGateway(pin_store=None)"
    odd = 'dir/"odd"\\name\n.json'
    g = vyx.CapabilityGateway(node, odd)
    assert g.pin_store_path == odd
    assert repr(g) == 'CapabilityGateway(pin_store="dir/\\"odd\\"\\\\name\\n.json")'
    a = vyx.AsyncCapabilityGateway(node, "p.json")
    assert repr(a) == 'AsyncCapabilityGateway(pin_store="p.json")' and not hasattr(a, "pin_store_path")


def test_a_gateway_outlives_its_shut_down_mesh(tmp_path):
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    policy = tmp_path / "spend.json"
    policy.write_text('{"counters":{}}')
    g = vyx.CapabilityGateway(mesh, "pins.json", payment_policy_path=str(policy))
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.CapabilityGateway(mesh)
    assert repr(g) == 'CapabilityGateway(pin_store="pins.json")' and g.pin_store_path == "pins.json"
    assert json.loads(g.spent_today("mock:vyx", "musd"))["spent"] == "0"
    assert json.loads(g.reject_payment("q")) == {"changed": False, "quote_id": "q", "status": "ok"}
    assert json.loads(g.search(""))["status"] in ("ok", "transport_error", "error")
