"""A save that has returned survives a power loss: every store that replaces its file by a
rename flushes the directory after it, where a flush of the file alone lets the journal drop the
rename and bring the content before the save back."""

import json
import os
import sys

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from small_disk import cut_power, ext4_image  # noqa: E402
from x402_server import Demand, X402Server  # noqa: E402

MOCK = {"scheme": "exact", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}


def spend_policy(directory):
    """Two paid fetches held for approval: the second save adds the second held quote."""
    path = str(directory / "spend.json")
    server = X402Server().__enter__()
    client = vyx.PaymentHttpClient(path, destination_policy="public_or_loopback")

    def fetch_held(name, amount):
        server.demands[name] = Demand(accepts=[dict(MOCK, amount=amount)])
        doc = json.loads(client.fetch_paid(server.url(f"/pay/{name}"))[0])
        assert doc["status"] == "requires_payment_approval"

    def second():
        try:
            fetch_held("n", "6")
        finally:
            server.__exit__(None, None, None)
    return path, lambda: fetch_held("m", "5"), second


def pin_store(directory):
    path = str(directory / "pins.json")
    return path, lambda: vyx.PinStore(path).request("1/a"), lambda: vyx.PinStore(path).approve("1/a")


def device_enrollment(directory):
    path = str(directory / "device.json")
    operator = vyx.OperatorEnrollment(vyx.Identity.generate(), str(directory / "devices.json"),
                                      str(directory / "revocations.json"))

    def save(enrolled_at):
        device = vyx.Identity.generate()
        chain = operator.approve(vyx.JoinRequest.create(device, "n", [], operator.invite("rv|x|1", 60)), 600)
        vyx.DeviceEnrollment(device, chain, "rv|x|1", enrolled_at).save(path)
    return path, lambda: save(1_700_000_000), lambda: save(1_700_000_001)


@pytest.mark.parametrize("store", [spend_policy, pin_store, device_enrollment])
def test_the_last_save_before_a_power_cut_is_the_content_after_it(tmp_path, store):
    with ext4_image(tmp_path) as (point, device):
        directory = point / "state"
        directory.mkdir()
        path, first, second = store(directory)
        first()
        os.sync()  # the first content, and the file's name, are on the disk
        with open(path, "rb") as f:
            older = f.read()
        second()
        with open(path, "rb") as f:
            saved = f.read()
        assert saved != older
        cut_power(point, device)
        with open(path, "rb") as f:
            assert f.read() == saved, f"{store.__name__}: the content before the last save came back"
