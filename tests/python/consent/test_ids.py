"""Capability ids, the consent policy and the consent functions."""

import os
import subprocess
import sys

import pytest

import vyx
from vyx import CapabilityId, ConsentPolicy


def siphash13(data):
    """SipHash-1-3 with the zero key, written out as the reference describes it."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573
    return _sip(data, (v0, v1, v2, v3), rotl, mask)


def _sip(data, v, rotl, mask, k0=0, k1=0):
    v0, v1, v2, v3 = v[0] ^ k0, v[1] ^ k1, v[2] ^ k0, v[3] ^ k1

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m; rnd(); v0 ^= m
    m = int.from_bytes(data[len(data) - tail:] + bytes(7 - tail), "little") | ((len(data) & 0xFF) << 56)
    v3 ^= m; rnd(); v0 ^= m
    v2 ^= 0xFF
    rnd(); rnd(); rnd()
    return v0 ^ v1 ^ v2 ^ v3


def keyed_siphash13(key, data):
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask
    v = (0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573)
    return _sip(data, v, rotl, mask, int.from_bytes(key[:8], "little"), int.from_bytes(key[8:], "little"))


def test_the_oracle_matches_the_published_vectors():
    root = os.environ.get("VYX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
    with open(os.path.join(root, "tests", "unit", "crypto", "data", "siphash-1-3.txt")) as f:
        rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    assert len(rows) == 64
    for length, expected in rows:
        assert keyed_siphash13(bytes(range(16)), bytes(range(int(length)))) == int(expected, 16)


def python_hash(provider, capability):
    h = siphash13(provider.encode() + b"\xff" + capability.encode() + b"\xff")
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


@pytest.mark.parametrize("provider,capability", [("31", "tool"), ("github", "repos/list"), ("", ""),
                                                 ("n\u00e9", "\u6f22 x"), ("a" * 40, "b" * 17)])
def test_hash_is_siphash13_of_both_halves_under_the_zero_key(provider, capability):
    assert hash(CapabilityId(provider, capability)) == python_hash(provider, capability)


def test_the_hash_is_the_same_in_every_process():
    code = "import vyx; print(hash(vyx.CapabilityId('31', 'tool')))"
    seeds = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={**os.environ, "PYTHONHASHSEED": seed}).stdout for seed in ("1", "2")]
    assert seeds[0] == seeds[1] == f"{hash(CapabilityId('31', 'tool'))}\n"


@pytest.mark.parametrize("provider,canonical", [
    ("  0x1F ", "31"), ("007", "7"), ("+7", "7"), ("-7", "-7"), ("0x", "0x"), ("0xZZ", "0xZZ"),
    ("18446744073709551616", "18446744073709551616"), ("0x" + "F" * 16, "18446744073709551615"),
    ("\u3000github\u00a0", "github"), ("GitHub", "GitHub"),
])
def test_construction_canonicalises_the_provider(provider, canonical):
    cid = CapabilityId(provider, "tool")
    assert (cid.provider, cid.capability, cid.display(), str(cid)) == (canonical, "tool", f"{canonical}/tool",
                                                                       f"{canonical}/tool")
    assert repr(cid) == f"CapabilityId(provider='{canonical}', capability='tool')"


def test_equal_ids_find_each_other_in_a_set():
    a = CapabilityId("  0x1F ", "tool")
    b = CapabilityId.parse("31/tool")
    assert a == b and not (a != b) and hash(a) == hash(b) and b in {a}
    assert CapabilityId("a", "b") != "a/b" and CapabilityId("a", "b") != CapabilityId("a", "b ")
    with pytest.raises(TypeError):
        CapabilityId("a", "b") < CapabilityId("a", "c")
    empty = CapabilityId(provider="", capability="")
    assert empty.display() == "/"


@pytest.mark.parametrize("text,provider,capability", [
    ("a/b/c", "a", "b/c"), ("a/ ", "a", " "), (" 0x1f / tool", "31", " tool"),
])
def test_parse_splits_at_the_first_slash(text, provider, capability):
    cid = CapabilityId.parse(s=text)
    assert (cid.provider, cid.capability) == (provider, capability)


@pytest.mark.parametrize("text,message", [
    (" /x", "consent: capability id ` /x` has an empty provider or capability"),
    ("a/", "consent: capability id `a/` has an empty provider or capability"),
    ("abc", "consent: capability id `abc` must be `provider/capability` (missing `/`)"),
])
def test_parse_refuses_a_missing_or_empty_half(text, message):
    with pytest.raises(ValueError) as e:
        CapabilityId.parse(text)
    assert str(e.value) == message


@pytest.mark.parametrize("call,name", [
    (lambda: CapabilityId(1, "x"), "provider"), (lambda: CapabilityId("x", None), "capability"),
    (lambda: CapabilityId.parse(b"a/b"), "s"), (lambda: vyx.credential_requires_consent(None), "status"),
])
def test_arguments_of_another_type_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


def test_docstrings():
    assert CapabilityId.__doc__.startswith("A capability's canonical identity: `provider/capability`.")
    assert CapabilityId.__text_signature__ == "(provider, capability)"
    assert CapabilityId.provider.__doc__ == "The provider node qualifier (canonical spelling)."
    assert CapabilityId.display.__doc__ == "The `provider/capability` display / wire form."
    assert vyx.PinsError.__doc__.startswith("Raised when the pin store fails: an I/O error")
    assert vyx.PinsError.__bases__ == (Exception,)


@pytest.mark.parametrize("status", ["none", "unknown", "", "credentialed", "external_api", "anything"])
def test_no_credential_status_exempts_a_capability(status):
    assert vyx.credential_requires_consent(status) is True
    assert vyx.credential_requires_consent(status=status) is True


def default_path_in(env):
    code = "import vyx; print(repr(vyx.default_pin_store_path()))"
    base = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "HOME")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env={**base, **env})
    assert out.returncode == 0, out.stderr
    return eval(out.stdout)


def test_the_default_path_follows_the_data_directory_rule():
    import pwd
    assert default_path_in({"XDG_DATA_HOME": "/data"}) == "/data/vyx-mesh/mcp-pins.json"
    assert default_path_in({"HOME": "/home/u"}) == "/home/u/.local/share/vyx-mesh/mcp-pins.json"
    assert default_path_in({"XDG_DATA_HOME": "rel", "HOME": "/home/u"}) == "/home/u/.local/share/vyx-mesh/mcp-pins.json"
    home = pwd.getpwuid(os.geteuid()).pw_dir
    assert default_path_in({"HOME": ""}) == f"{home}/.local/share/vyx-mesh/mcp-pins.json"


def test_a_new_policy_requires_approval_for_everything():
    p = ConsentPolicy()
    assert repr(p) == "ConsentPolicy(pinned=0)" and p.pinned() == []
    for status in ("none", "unknown", "credentialed"):
        assert p.decide("a/b", status) == "requires_approval" and p.requires_approval("a/b", status) is True


def test_policy_decisions():
    p = ConsentPolicy()
    p.allow("a/b")
    assert (p.decide("a/b", "none"), p.is_pinned("a/b"), p.pinned()) == ("allowed", False, [])
    p.pin("c/d")
    p.unpin("c/d")
    assert p.decide("c/d", "none") == "requires_approval"
    p.unpin("a/b")
    assert p.decide("a/b", "none") == "allowed"
    p.pin("e/f")
    p.pin("e/f")
    p.unpin("e/f")
    assert not p.is_pinned("e/f")
    p.pin("0x10/t")
    assert p.is_pinned("16/t") and p.is_pinned(CapabilityId("16", "t")) and p.pinned() == ["16/t"]
    p.pin("b/x")
    p.pin(cap_id="a/y")
    assert p.pinned() == ["16/t", "a/y", "b/x"]
    assert repr(p) == "ConsentPolicy(pinned=3)"
    assert p.unpin("never/pinned") is None
    assert p.decide(cap_id="a/y", credential_status="none") == "allowed"


def test_policy_checks_the_status_before_the_id():
    p = ConsentPolicy()
    with pytest.raises(TypeError, match="credential_status"):
        p.decide("no-slash", None)
    with pytest.raises(ValueError, match="missing `/`"):
        p.decide("no-slash", "none")
    with pytest.raises(TypeError, match="consent: cap_id must be a str or a CapabilityId"):
        p.pin(5)
    assert p.pinned() == []


def test_every_consent_class_and_method_has_a_stub():
    import ast
    root = os.environ.get("VYX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
    tree = ast.parse(open(os.path.join(root, "python", "vyx", "__init__.pyi")).read())
    stubs = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    for name in ("CapabilityId", "ConsentPolicy", "PinStore", "AsyncPinStore", "AsyncPinWatcher", "PinChange"):
        declared = {n.name for n in stubs[name].body if isinstance(n, ast.FunctionDef)}
        public = {m for m in dir(getattr(vyx, name)) if not m.startswith("_")}
        assert public <= declared, (name, public - declared)
        assert ast.get_docstring(stubs[name]), name
    for name in ("credential_requires_consent", "default_pin_store_path"):
        assert ast.get_docstring(stubs[name]), name
