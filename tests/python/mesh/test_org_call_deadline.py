"""An org call's deadline, against a provider in another process that stops answering
(SIGSTOP): the call ends at its deadline with the time-out error of both the org and the rpc
families, and once the provider runs again a new call is answered."""

import os
import signal
import sys
import time

import pytest

import vyx
from vyx.org import classify_org_error
from org_nodes import CONSUMER_SEED, credentials, org_node, remote_provider

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

DEADLINE_MS = 500
SLACK_S = 1.5


@pytest.fixture
def stoppable(tmp_path):
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    provider = remote_provider(tmp_path, c)
    try:
        c.start()
        with vyx.OrgClient.bind(c, credentials(c)) as client:
            yield provider, client
    finally:
        os.kill(provider.pid, signal.SIGCONT)
        c.shutdown()
        provider.kill()
        provider.wait()


def discovered(client):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            return client.call("svc", b"hi", {"deadline_ms": 5000})
        except vyx.OrgDiscoveryError:
            time.sleep(0.1)
    return client.call("svc", b"hi")


def test_a_call_to_a_stopped_provider_ends_at_its_deadline(stoppable):
    provider, client = stoppable
    assert discovered(client) == b"echo:hi"
    assert client.call("svc", b"plain") == b"echo:plain"  # no opts: no deadline, as before
    process_stop.stop(provider.pid)  # every thread stopped: none can still answer "lost"
    t0 = time.monotonic()
    with pytest.raises(vyx.OrgTimeoutError) as e:
        client.call("svc", b"lost", opts={"deadline_ms": DEADLINE_MS})
    took = time.monotonic() - t0
    assert DEADLINE_MS / 1000 <= took < DEADLINE_MS / 1000 + SLACK_S, took
    assert isinstance(e.value, vyx.OrgError) and isinstance(e.value, vyx.RpcTimeoutError)
    assert str(e.value).startswith("org:rpc:timeout: rpc: timeout after ")
    classified = classify_org_error(e.value)
    assert classified is e.value and (classified.domain, classified.code, classified.is_local) == ("rpc", "timeout", False)
    os.kill(provider.pid, signal.SIGCONT)
    assert client.call("svc", b"again", {"deadline_ms": 5000}) == b"echo:again"


@pytest.mark.parametrize("opts, error, text", [
    ([1], TypeError, "argument 'opts': 'list' object cannot be converted to 'PyDict'"),
    ({"deadline_ms": "soon"}, TypeError, "deadline_ms must be int: "),
    ({"deadline_ms": -1}, TypeError, "deadline_ms must be int: "),
    ({"deadline_ms": 100, "request_headers": []}, TypeError,
     "opts: an org call takes only 'deadline_ms', not 'request_headers'"),
])
def test_opts_it_cannot_read_are_refused_before_anything_is_sent(tmp_path, opts, error, text):
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    try:
        with vyx.OrgClient.bind(c, credentials(c)) as client:
            for call in (client.call, client.call_exported):
                with pytest.raises(error) as e:
                    call("svc", b"x", opts)
                assert str(e.value).startswith(text)
    finally:
        c.shutdown()
