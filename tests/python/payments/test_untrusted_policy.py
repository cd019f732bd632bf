"""The spend-policy file holds operator approvals and limits: one that another account could have
written (a loose mode, another owner, a symbolic link) is refused, pays nothing and is left as
it was found."""

import json
import os
import time
import sys

import pytest

import _vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from x402_server import Demand, X402Server  # noqa: E402

MOCK = {"scheme": "exact", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}
TAIL = "; a payment store must be a regular file of this user that nobody else may write"


def loosen(mode):
    def apply(path, tmp_path):
        os.chmod(path, mode)
        return path
    return apply


def other_owner(path, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the file away")
    os.chown(path, 65534, 65534)
    return path


def through_link(path, tmp_path):
    link = tmp_path / "link.json"
    os.symlink(path, link)
    return str(link)


@pytest.mark.parametrize("change, problem", [
    (loosen(0o666), "its mode 0666 lets group or others write it"),
    (loosen(0o620), "its mode 0620 lets group or others write it"),
    (other_owner, "it is owned by uid 65534"),
    (through_link, "it is a symbolic link"),
])
def test_an_approval_in_a_policy_file_others_could_write_pays_nothing(tmp_path, change, problem):
    policy = str(tmp_path / "spend.json")
    with X402Server() as server:
        server.demands["m"] = Demand(accepts=[MOCK])
        held = json.loads(_vyx.PaymentHttpClient(policy, destination_policy="public_or_loopback")
                          .fetch_paid(server.url("/pay/m"))[0])
        assert held["status"] == "requires_payment_approval"
        with open(policy) as f:
            state = json.load(f)
        state["approvals"][held["quote_id"]]["state"] = "approved"
        with open(policy, "w") as f:
            json.dump(state, f)
        named = change(policy, tmp_path)
        before = os.lstat(policy)
        client = _vyx.PaymentHttpClient(named, destination_policy="public_or_loopback")
        doc = json.loads(client.fetch_paid(server.url("/pay/m"))[0])
        assert doc == {"status": "transport_error", "retryable": False,
                       "error": f"payment store I/O error at {named}: not trusted: {problem}{TAIL}"}
        assert server.demands["m"].paid == []
        after = os.lstat(policy)
        assert (after.st_ino, after.st_mode, after.st_uid) == (before.st_ino, before.st_mode, before.st_uid)
        assert os.path.islink(named) == (change is through_link)


def plant_pipe(path):
    os.mkfifo(path, 0o600)


def plant_directory(path):
    os.mkdir(path)


def plant_sparse(path):
    with open(path, "w") as f:
        f.write('{"approvals": {}}')
    os.chmod(path, 0o600)
    os.truncate(path, 2 << 30)


def plant_truncated(path):
    with open(path, "w") as f:
        f.write('{"approvals": {')
    os.chmod(path, 0o600)


@pytest.mark.parametrize("plant, detail", [
    (plant_pipe, "not a regular file: {path}"),
    (plant_directory, "not a regular file: {path}"),
    (plant_sparse, "{path} is larger than the limit of 268435456 bytes"),
    (plant_truncated, None),
])
def test_a_policy_path_that_holds_no_readable_policy_pays_nothing_at_once(tmp_path, plant, detail):
    """A named pipe must not hang the payment, a sparse file of gigabytes is refused unread,
    and a torn file is reported as corrupt, never replaced."""
    policy = str(tmp_path / "spend.json")
    plant(policy)
    before = os.lstat(policy)
    with X402Server() as server:
        server.demands["m"] = Demand(accepts=[MOCK])
        client = _vyx.PaymentHttpClient(policy, destination_policy="public_or_loopback")
        started = time.monotonic()
        doc = json.loads(client.fetch_paid(server.url("/pay/m"))[0])
        assert time.monotonic() - started < 5
        assert doc["status"] == "transport_error" and doc["retryable"] is False
        if detail is None:
            assert doc["error"].startswith(f"payment store at {policy} is corrupt: ")
        else:
            assert doc["error"] == f"payment store I/O error at {policy}: " + detail.format(path=policy)
        assert server.demands["m"].paid == []
    after = os.lstat(policy)
    assert (after.st_ino, after.st_size, after.st_mode) == (before.st_ino, before.st_size, before.st_mode)


@pytest.mark.parametrize("target", ["missing", "empty", "kept"])
def test_a_link_at_the_policy_lock_is_refused_and_nothing_is_made_or_changed_where_it_leads(tmp_path, target):
    """A link planted at "<policy>.lock" must not lead the lock's create-and-open outside the
    store's directory: to nowhere it would make a file there, to an empty file of this user it
    would take that file's group and other bits."""
    store, elsewhere = tmp_path / "store", tmp_path / "elsewhere"
    store.mkdir()
    elsewhere.mkdir()
    policy, aim = str(store / "spend.json"), elsewhere / "aim"
    if target != "missing":
        aim.write_text("" if target == "empty" else "someone else's text\n")
        os.chmod(aim, 0o644)
    os.symlink(aim, policy + ".lock")
    with X402Server() as server:
        server.demands["m"] = Demand(accepts=[MOCK])
        doc = json.loads(_vyx.PaymentHttpClient(policy, destination_policy="public_or_loopback")
                         .fetch_paid(server.url("/pay/m"))[0])
        assert doc == {"status": "transport_error", "retryable": False,
                       "error": f"payment store I/O error at {policy}.lock: refusing to follow symbolic link: "
                                f"{policy}.lock"}
        assert server.demands["m"].paid == []
    if target == "missing":
        assert not os.path.lexists(aim)
    else:
        assert os.stat(aim).st_mode & 0o777 == 0o644
        assert aim.read_text() == ("" if target == "empty" else "someone else's text\n")
    assert sorted(os.listdir(store)) == ["spend.json.lock"] and os.path.islink(policy + ".lock")
