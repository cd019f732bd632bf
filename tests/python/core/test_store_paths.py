"""A store path that names a directory ("x.json/", "sub/.", ".") is refused with an error naming
it, before a lock file or a directory is made for it: every locked JSON store derives its lock
file the same way."""

import json
import os
import sys

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from x402_server import Demand, X402Server  # noqa: E402

MOCK = {"scheme": "exact", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}


def pins(path, elsewhere):
    vyx.PinStore(path).request("1/a")


def spend_policy(path, elsewhere):
    """A paid fetch held for approval saves the held quote; the client reports a failed save in
    the fetch's result."""
    with X402Server() as server:
        server.demands["m"] = Demand(accepts=[dict(MOCK)])
        doc = json.loads(vyx.PaymentHttpClient(path, destination_policy="public_or_loopback")
                         .fetch_paid(server.url("/pay/m"))[0])
    assert "error" in doc, doc
    raise RuntimeError(doc["error"])


def device_registry(path, elsewhere):
    operator = vyx.OperatorEnrollment(vyx.Identity.generate(), path, elsewhere)
    operator.approve(vyx.JoinRequest.create(vyx.Identity.generate(), "n", [], operator.invite("rv|x|1", 60)), 600)


def delegation_revocations(path, elsewhere):
    vyx.OperatorEnrollment(vyx.Identity.generate(), elsewhere, path).revoke(b"\x01" * 32)


@pytest.mark.parametrize("store", [pins, spend_policy, device_registry, delegation_revocations])
@pytest.mark.parametrize("name", ["x.json/", "x.json/.", "sub/.", "sub/..", "."])
def test_a_path_that_names_no_file_is_refused_and_leaves_nothing(tmp_path, store, name):
    top = tmp_path / "top"
    (top / "sub").mkdir(parents=True)
    path = str(top) + "/" + name
    with pytest.raises((vyx.PinsError, RuntimeError)) as refused:
        store(path, str(tmp_path / "other.json"))
    assert f"'{path}' names no file" in str(refused.value), f"{store.__name__}: {refused.value}"
    left = sorted(os.path.relpath(os.path.join(d, n), top) for d, ds, fs in os.walk(top) for n in ds + fs)
    assert left == ["sub"], f"{store.__name__} left {left} behind for {name!r}"
