"""Search, describe and unpriced invoke on loopback nodes: every document's keys and texts, the
gate order, and a pin approved between two calls by another process."""

import json
import os
import time

import pytest

import vyx
from conftest import INTEGER_N, in_other_process

APPROVE_PIN = "import sys, vyx; print(vyx.PinStore(sys.argv[1]).approve(sys.argv[2]))"


def keys(text):
    doc = json.loads(text)
    assert json.dumps(doc, separators=(",", ":"), ensure_ascii=False, sort_keys=True) == text  # compact, sorted
    return list(doc)


def test_unpriced_invoke_through_the_pin_store(mesh, paths):
    pins, _ = paths
    g = vyx.CapabilityGateway(mesh.consumer, pins)
    echo = mesh.cap("echo")
    held = g.invoke(echo, '{"n":2}')
    assert keys(held) == ["approve_command", "cap_id", "message", "status"]
    assert json.loads(held) == {
        "approve_command": f"vyx mcp pin approve {echo}", "cap_id": echo, "status": "requires_approval",
        "message": f"Capability `{echo}` requires local approval before it can be invoked; a human approves it out "
                   f"of band via `vyx mcp pin approve {echo}`."}
    calls = len(mesh.calls)
    # The operator approves in a process of its own; the same gateway honours it on the next call.
    assert in_other_process(APPROVE_PIN, pins, echo).strip() == "True"
    ok = g.invoke(echo, '{"n":2}')
    assert keys(ok) == ["content", "is_error", "status", "structured_content", "text"]
    assert json.loads(ok) == {"content": [{"text": 'echo {"n":2}', "type": "text"}], "is_error": False,
                              "status": "ok", "structured_content": None, "text": 'echo {"n":2}'}
    assert mesh.calls[calls:] == [("echo", '{"n":2}')]
    # No arguments, and null, send {}; a hexadecimal provider with blanks names the same capability.
    hexed = f" {hex(mesh.provider.node_id)} /echo"
    for args in ((), ("null",), (" null ",)):
        assert json.loads(g.invoke(hexed, *args))["text"] == "echo {}"
    # A tool's own failure is an answer.
    vyx.PinStore(pins).approve(mesh.cap("fails"))
    failed = json.loads(g.invoke(mesh.cap("fails")))
    assert failed["status"] == "ok" and failed["is_error"] is True and failed["text"] == "boom"


def test_the_gates_in_order(mesh, paths):
    pins, _ = paths
    bare = vyx.CapabilityGateway(mesh.consumer)  # no pin store: nothing can grant consent
    echo, weather = mesh.cap("echo"), mesh.cap("weather")
    missing = mesh.cap("nosuch")
    calls = len(mesh.calls)
    cases = [
        # (gateway, cap_id, arguments_json, status, error)
        (bare, "github", "[", "invalid_capability_id",
         "capability id `github` must be `provider/capability` (missing `/`)"),
        (bare, " /x", "{}", "invalid_capability_id", "capability id ` /x` has an empty provider or capability"),
        (bare, "a/", "{}", "invalid_capability_id", "capability id `a/` has an empty provider or capability"),
        (bare, echo, "[]", "invalid_arguments", "arguments must be a JSON object"),
        (bare, echo, "3", "invalid_arguments", "arguments must be a JSON object"),
        (bare, echo, '"x"', "invalid_arguments", "arguments must be a JSON object"),
        (bare, echo, "{", "invalid_arguments", "arguments must be a JSON object: EOF while parsing an object at line "
                                               "1 column 1"),
        (bare, missing, "{}", "not_found", f"no capability found for `{missing}`"),
        (bare, "alpha/tool", "{}", "not_found", "no capability found for `provider `alpha` is not a node id`"),
        # Arguments are checked before consent, and only declared, present properties.
        (bare, weather, "{}", "validation_error", "invalid argument `city`: missing required field `city`"),
        (bare, weather, '{"city":3}', "validation_error",
         "invalid argument `city`: field `city` must be of type `string`, got number"),
        (bare, echo, '{"n":2.0}', "validation_error",
         "invalid argument `n`: field `n` must be of type `integer`, got number"),
        (bare, echo, '{"n":18446744073709551616}', "validation_error",
         "invalid argument `n`: field `n` must be of type `integer`, got number"),
    ]
    for g, cap, args, status, error in cases:
        text = g.invoke(cap, args)
        assert keys(text) == ["error", "status"], text
        assert json.loads(text) == {"error": error, "status": status}, (cap, args)
    for args in ('{"n":2}', '{"m":"x"}', "{}"):
        assert json.loads(bare.invoke(echo, args))["status"] == "requires_approval"
    assert len(mesh.calls) == calls
    with pytest.raises(TypeError, match="argument 'arguments_json'"):
        bare.invoke(echo, None)
    with pytest.raises(TypeError, match="argument 'cap_id'"):
        bare.invoke(b"x/y")
    with pytest.raises(TypeError):
        bare.invoke()


def test_search_and_describe(mesh, paths):
    pins, _ = paths
    g = vyx.CapabilityGateway(mesh.consumer, pins)
    vyx.PinStore(pins).approve(mesh.cap("weather"))
    found = g.search("")
    assert keys(found) == ["capabilities", "status"]
    rows = {r["cap_id"]: r for r in json.loads(found)["capabilities"]}
    assert list(rows[mesh.cap("echo")]) == ["cap_id", "compat_tier", "credential_status", "description", "name",
                                            "providers", "requires_approval"]
    assert rows[mesh.cap("echo")] == {"cap_id": mesh.cap("echo"), "compat_tier": "mcp_bridge",
                                      "credential_status": "none", "description": "echoes its arguments",
                                      "name": "echo", "providers": [mesh.provider.node_id],
                                      "requires_approval": True}
    assert rows[mesh.cap("weather")]["requires_approval"] is False
    assert rows[mesh.cap("weather")]["description"] is None
    # The query matches id, name or description, letter case aside.
    assert [r["cap_id"] for r in json.loads(g.search("ECHOES"))["capabilities"]] == [mesh.cap("echo")]
    assert json.loads(g.search("no tool is called this")) == {"capabilities": [], "status": "ok"}
    with pytest.raises(TypeError, match="argument 'query'"):
        g.search(None)

    described = g.describe(f"  {hex(mesh.provider.node_id).upper().replace('0X', '0x')}\t/echo")
    assert keys(described) == ["cap_id", "compat_tier", "credential_status", "description", "input_schema", "name",
                               "output_schema", "pricing_terms", "requires_approval", "status", "substitutability",
                               "version"]
    assert json.loads(described) == {
        "cap_id": mesh.cap("echo"), "compat_tier": "mcp_bridge", "credential_status": "none",
        "description": "echoes its arguments", "input_schema": json.loads(INTEGER_N), "name": "echo",
        "output_schema": None, "pricing_terms": None, "requires_approval": True, "status": "ok",
        "substitutability": "provider_local", "version": "0"}
    paid = json.loads(g.describe(mesh.cap("paid")))
    assert json.loads(paid["pricing_terms"])["object"] == "vyx.pricing.terms@1"
    assert json.loads(g.describe(mesh.cap("weather")))["requires_approval"] is False
    assert json.loads(g.describe("github"))["status"] == "invalid_capability_id"
    assert json.loads(g.describe("alpha/tool")) == {
        "error": "no capability found for `provider `alpha` is not a node id`", "status": "not_found"}
    # The pin file is read afresh by each search (while its fetches are out): an approval
    # written between two searches shows in the second.
    vyx.PinStore(pins).approve(mesh.cap("echo"))
    again = {r["cap_id"]: r for r in json.loads(g.search(""))["capabilities"]}
    assert again[mesh.cap("echo")]["requires_approval"] is False


def test_a_damaged_pin_store_grants_nothing(mesh, paths, tmp_path):
    pins, _ = paths
    vyx.PinStore(pins).approve(mesh.cap("echo"))
    with open(pins, "w") as f:
        f.write("{not json")
    g = vyx.CapabilityGateway(mesh.consumer, pins)
    assert json.loads(g.invoke(mesh.cap("echo")))["status"] == "requires_approval"
    assert json.loads(g.describe(mesh.cap("echo")))["requires_approval"] is True


def test_every_change_to_the_pin_file_shows_in_the_next_invoke(mesh, paths):
    """The blocking gateway keeps the store it last read while the file's status is unchanged:
    a rewrite in place (same size, even with its modification time put back), a replacement, a
    mode made unsafe, a symlink and a removal each show in the very next invoke."""
    pins, _ = paths
    g = vyx.CapabilityGateway(mesh.consumer, pins)
    echo = mesh.cap("echo")

    def status():
        return json.loads(g.invoke(echo, '{"n":1}'))["status"]

    def settled_and_kept():
        time.sleep(2.1)  # the file settled: older than any file time a later write could leave unchanged
        assert status() == "ok" and status() == "ok"

    def rewrite_in_place(old, new, keep_mtime=False):
        before = os.stat(pins)
        with open(pins, "r+b") as f:
            text = f.read()
            assert text.count(old) == 1 and len(old) == len(new)
            f.seek(0)
            f.write(text.replace(old, new))
        if keep_mtime:
            os.utime(pins, ns=(before.st_atime_ns, before.st_mtime_ns))
        assert os.stat(pins).st_size == before.st_size and os.stat(pins).st_ino == before.st_ino

    approved, pending = b'"approved"', b'"pending" '
    vyx.PinStore(pins).approve(echo)
    # Just written and read: a rewrite within the same tick of the file clock is still seen.
    assert status() == "ok"
    rewrite_in_place(approved, pending)
    assert status() == "requires_approval"
    rewrite_in_place(pending, approved)
    assert status() == "ok"

    settled_and_kept()
    rewrite_in_place(approved, pending, keep_mtime=True)
    assert status() == "requires_approval"
    assert json.loads(g.describe(echo))["requires_approval"] is True
    rewrite_in_place(pending, approved, keep_mtime=True)
    assert status() == "ok"

    settled_and_kept()
    vyx.PinStore(pins).reject(echo)
    assert status() == "requires_approval"

    vyx.PinStore(pins).approve(echo)
    settled_and_kept()
    os.chmod(pins, 0o660)  # writable by its group: not trusted
    assert status() == "requires_approval"
    os.chmod(pins, 0o600)
    assert status() == "ok"

    settled_and_kept()
    real = pins + ".real"
    os.rename(pins, real)
    os.symlink(real, pins)
    assert status() == "requires_approval"
    os.remove(pins)
    os.rename(real, pins)
    assert status() == "ok"

    settled_and_kept()
    os.remove(pins)
    assert status() == "requires_approval"
