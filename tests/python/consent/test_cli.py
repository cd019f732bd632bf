"""The `vyx mcp pin` command line against real store files: the operator's verbs, the default
per-user store, refusals that change nothing, and an approval it makes reaching a watcher in
another process."""

import asyncio
import os
import subprocess
import sys

import pytest

from vyx import AsyncPinStore, PinStore


def vyx_cli(*args, env=None):
    """Runs `python3 -m vyx ARGS`; (exit status, standard output, standard error)."""
    out = subprocess.run([sys.executable, "-m", "vyx", *map(str, args)], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, **(env or {})))
    return out.returncode, out.stdout, out.stderr


def test_the_verbs_on_a_named_store(store_path):
    PinStore(store_path).request("9/wait")
    steps = [
        (("approve", "31/echo", "0x1F/echo", "7/x"), "approved 31/echo\n31/echo was already approved\napproved 7/x\n"),
        (("list",), "31/echo\tapproved\n7/x\tapproved\n9/wait\tpending\n"),
        (("pending",), "9/wait\n"),
        (("show", " 31 /echo"), "approved\n"),
        (("reject", "7/x", "8/none"), "rejected 7/x\n8/none had no record\n"),
        (("show", "7/x"), "none\n"),
    ]
    for args, expected in steps:
        assert vyx_cli("mcp", "pin", "--store", store_path, *args) == (0, expected, ""), args
    assert PinStore(store_path).list() == [("31/echo", "approved"), ("9/wait", "pending")]


def test_the_default_store_is_the_users(tmp_path):
    data = tmp_path / "data"
    assert vyx_cli("mcp", "pin", "approve", "31/echo", env={"XDG_DATA_HOME": str(data)})[0] == 0
    assert PinStore(data / "vyx-mesh" / "mcp-pins.json").approved() == ["31/echo"]


@pytest.mark.parametrize("case", ["bad id", "corrupt store", "usage"])
def test_refusals_say_why_and_change_nothing(store_path, case):
    PinStore(store_path).approve("1/a")
    if case == "corrupt store":
        store_path.write_text("{ not json")
    before = store_path.read_bytes()
    args = {"bad id": ("approve", "2/b", "no-slash"), "corrupt store": ("approve", "2/b"), "usage": ("approve",)}[case]
    status, out, err = vyx_cli("mcp", "pin", "--store", store_path, *args)
    assert (status, out) == (2 if case == "usage" else 1, "")
    assert {"bad id": "vyx: consent: capability id `no-slash` must be `provider/capability`",
            "corrupt store": f"vyx: pins: pin store at {store_path} is corrupt",
            "usage": "the following arguments are required: CAP_ID"}[case] in err
    assert store_path.read_bytes() == before


def test_an_approval_from_the_command_line_reaches_a_watcher(store_path):
    async def body():
        store = AsyncPinStore(store_path)
        await store.request("31/echo")
        snapshot, watcher = await store.snapshot_and_watch()
        assert snapshot == []
        done = await asyncio.to_thread(vyx_cli, "mcp", "pin", "--store", store_path, "approve", "31/echo")
        assert done[0] == 0
        change = await asyncio.wait_for(watcher.__anext__(), 5)
        assert (change.added, change.removed) == (["31/echo"], [])
    asyncio.run(asyncio.wait_for(body(), 30))
