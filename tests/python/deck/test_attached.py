"""A console attached with from_zivevo to a daemon SDK's supervisor hosting a Python daemon."""

import json

import _vyx
import pytest
import vyx
from deck_helpers import wait_for

pytestmark = pytest.mark.skipif(not hasattr(_vyx, "ZiveVoDaemonSdk"), reason="the daemon SDK classes are not built")


class Quiet:
    name = "quiet"

    def process(self, event):
        return None


def test_logs_maintenance_and_shutdown_through_an_attached_console():
    sdk = _vyx.ZiveVoDaemonSdk.start({"this_node": 7, "tick_interval_ms": 10})
    handle = sdk.register_daemon(Quiet(), vyx.Identity.generate())
    client = vyx.DeckClient.from_zivevo(sdk, vyx.OperatorIdentity.generate(), {"snapshot_poll_interval_ms": 5})
    logs = client.subscribe_logs({"min_level": "warn", "daemon_id": handle.daemon_id})
    for level, message in [("warn", "w1"), ("info", "i1"), ("error", "e1")]:
        handle.publish_log(level, message)
    assert [next(logs)["message"] for _ in range(2)] == ["w1", "e1"]

    assert client.admin.enter_maintenance(7)["commit_id"] == 1
    control = handle.next_control(timeout_ms=5000)
    assert control["kind"] == "DrainStart"
    wait_for(lambda: json.loads(client.status())["admin_audit"])

    assert client.close() is None  # attached: the SDK's supervisor keeps running
    assert client.admin.cordon(7)["commit_id"] == 2
    sdk.shutdown()
    with pytest.raises(vyx.DeckSdkError) as e:
        vyx.DeckClient.from_zivevo(sdk, client.identity())
    assert (e.value.kind, e.value.message) == ("already_shutdown", "ZiveVoDaemonSdk was already consumed by shutdown")
    with pytest.raises(vyx.DeckSdkError) as e:
        vyx.DeckClient.from_zivevo(sdk, client.identity(), {"ice_signature_threshold": "x"})
    assert e.value.kind == "invalid_config"
