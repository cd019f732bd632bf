"""Organisation trust changing under a running provider process: the caller's floor raised while
its calls are in flight and its session open, the authority directory's files replaced,
truncated or made symbolic links and then reinstalled, the provider's own certificate revoked
or run out. The provider is a process of its own, driven line by line; the caller calls from
this one."""

import json
import os
import struct
import subprocess
import sys
import threading
import time

import pytest

import vyx
from org_files import OrgKey, write_authority_dir
from org_nodes import CONSUMER_SEED, ORG, PROVIDER_SEED, credentials, org_node, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from clock_offset import clock_offset_env  # noqa: E402

PROVIDER_ID = OrgKey(PROVIDER_SEED[0]).id

PROVIDER = """
import json, os, pathlib, sys, threading, time
sys.path.insert(0, sys.argv[1])
import vyx
from mesh_helpers import mesh
from org_files import write_authority_dir
from org_nodes import ORG, PROVIDER_SEED
root = pathlib.Path(sys.argv[2])
p = mesh(identity_seed=PROVIDER_SEED)
auth = str(root / "p")
if not os.path.exists(auth):  # a test may have adopted the directory beforehand
    write_authority_dir(auth, ORG, p.entity_id)
vyx.install_org_authority(p, auth)
print(json.dumps({"addr": p.local_addr, "key": p.public_key, "id": p.node_id}), flush=True)
p.accept(int(sys.stdin.readline()))
p.start()
release = threading.Event()
calls = []

def handler(caller, request):
    calls.append((time.time(), request))
    if request.startswith(b"hold"):
        release.wait(30)
    return b"echo:" + request

with vyx.serve_org(p, "svc", "same_org", handler):
    print("ready", flush=True)
    for line in sys.stdin:
        verb, _, arg = line.strip().partition(" ")
        if verb == "install":
            try:
                vyx.install_org_authority(p, arg or auth)
                print(json.dumps({"ok": time.time()}), flush=True)
            except Exception as e:
                print(json.dumps({"error": str(e)}), flush=True)
        elif verb == "release":
            release.set()
            print(json.dumps({"ok": time.time()}), flush=True)
        elif verb == "calls":
            print(json.dumps([[t, r.decode()] for t, r in calls]), flush=True)
        else:
            break
p.shutdown()
"""


class Provider:
    def __init__(self, tmp_path, consumer, env=None):
        here = os.path.dirname(os.path.abspath(__file__))
        self.dir = str(tmp_path / "p")
        self.proc = subprocess.Popen([sys.executable, "-c", PROVIDER, here, str(tmp_path)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        try:
            info = json.loads(self.proc.stdout.readline())
            self.proc.stdin.write(f"{consumer.node_id}\n")
            self.proc.stdin.flush()
            consumer.connect(info["addr"], info["key"], info["id"])
            assert self.proc.stdout.readline().strip() == "ready"
        except BaseException:
            self.kill()
            raise

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def kill(self):
        self.proc.kill()
        self.proc.wait()


def write_floors(directory, floors):
    """Replace the revocation state file whole, as provisioning tooling does."""
    path = os.path.join(directory, "revocation-state.json")
    doc = {"version": 1, "floors": [{"org": ORG.id.hex(), "member": m.hex(), "floor": f} for m, f in floors]}
    with open(path + ".tmp", "w") as f:
        json.dump(doc, f)
    os.chmod(path + ".tmp", 0o600)
    os.rename(path + ".tmp", path)
    return path


def first_call(client):
    def attempt():
        try:
            return client.call("svc", b"first")
        except vyx.OrgDiscoveryError:
            return None
    assert wait_for(attempt, timeout=20) == b"echo:first"


@pytest.fixture
def live(tmp_path):
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    provider = Provider(tmp_path, c)
    c.start()
    client = vyx.OrgClient.bind(c, credentials(c))
    try:
        first_call(client)
        yield provider, c, client
    finally:
        client.close()
        c.shutdown()
        provider.kill()


def call(client, body):
    try:
        return client.call("svc", body, {"deadline_ms": 10000})
    except vyx.OrgError as e:
        return f"{type(e).__name__}: {e}"


DENIED = "OrgAdmissionDeniedError: org:admission_denied:denied"
UNAVAILABLE = "OrgAdmissionDeniedError: org:admission_denied:unavailable"


def test_a_raised_floor_refuses_every_call_after_the_install_and_lets_an_admitted_one_finish(live):
    provider, c, client = live
    held = {}
    t = threading.Thread(target=lambda: held.update(got=call(client, b"hold")))
    t.start()
    assert wait_for(lambda: any(r == "hold" for _, r in provider.ask("calls")), timeout=10)

    # A stream of calls over the open session while the floor rises (certificates are generation 3).
    outcomes, stop = [], threading.Event()

    def hammer(i):
        n = 0
        while not stop.is_set():
            n += 1
            started, name = time.time(), "h%d-%d" % (i, n)
            outcomes.append((started, call(client, name.encode()), time.time(), name))
            stop.wait(0.01)  # well inside the provider's replay room for one caller
    hammers = [threading.Thread(target=hammer, args=(i,)) for i in range(3)]
    for h in hammers:
        h.start()
    time.sleep(0.5)
    write_floors(provider.dir, [(c.entity_id, 4)])
    asked = time.time()
    installed = provider.ask("install")["ok"]
    time.sleep(0.5)
    stop.set()
    for h in hammers:
        h.join(15)
    assert provider.ask("release")["ok"]
    t.join(15)

    # The call admitted before the raise is answered; nothing that started after it is admitted.
    assert held["got"] == b"echo:hold"
    before = [got for started, got, ended, _ in outcomes if ended < asked]
    after = [got for started, got, ended, _ in outcomes if started > installed]
    assert before and all(isinstance(got, bytes) and got.startswith(b"echo:") for got in before), before
    # Denied, or refused unheard once the failure limiter throttles the peer's stream of denials.
    assert DENIED in after and set(after) <= {DENIED, UNAVAILABLE}, set(after)
    # None of those reached the handler either. (A call admitted just before the install may
    # reach its handler after it on a busy machine: what counts is when the call was sent.)
    sent_after = {name for started, _, _, name in outcomes if started > installed}
    assert sent_after and not sent_after & {r for _, r in provider.ask("calls")}
    # The refusal lasts: a new client of the same member is refused too.
    with vyx.OrgClient.bind(c, credentials(c)) as again:
        assert call(again, b"later") in (DENIED, UNAVAILABLE)


@pytest.mark.parametrize("change, named", [
    ("truncate", "is corrupt"),
    ("lower", None),
    ("symlink", "refusing symlink"),
    ("fifo", "refusing non-regular"),
    ("remove", "revocation state file missing"),
    ("relock", "bound to a different .lock sidecar identity"),  # recreated beside a live store
    ("elsewhere", "its live view is lower on at least one (org, member) floor"),  # another adopted directory
])
def test_a_damaged_or_lowered_floor_file_never_lifts_a_revocation(live, tmp_path, change, named):
    provider, c, client = live
    path = write_floors(provider.dir, [(c.entity_id, 4)])
    assert "ok" in provider.ask("install")
    assert call(client, b"x") == DENIED
    if change == "truncate":
        open(path, "w").close()
    elif change == "lower":
        write_floors(provider.dir, [])
    elif change == "symlink":
        real = str(tmp_path / "elsewhere.json")
        with open(real, "w") as f:
            f.write('{"version":1,"floors":[]}')
        os.remove(path)
        os.symlink(real, path)
    elif change == "fifo":
        os.remove(path)
        os.mkfifo(path, 0o600)
    elif change == "relock":
        write_floors(provider.dir, [])
        # A new file renamed over it: made while the old one exists, it cannot reuse its inode.
        open(path + ".lock.new", "w").close()
        os.rename(path + ".lock.new", path + ".lock")
    elif change == "remove":
        os.remove(path)
    else:
        elsewhere = write_authority_dir(str(tmp_path / "elsewhere"), ORG, PROVIDER_ID)
        path = os.path.join(elsewhere, "revocation-state.json")
    got = provider.ask("install " + os.path.dirname(path))
    if named:
        assert named in got["error"] and path in got["error"], got
    else:
        assert "ok" in got
    # Whatever the reinstall made of the file, the revoked member stays refused.
    assert call(client, b"y") == DENIED
    assert [r for _, r in provider.ask("calls") if r in ("x", "y")] == []


@pytest.mark.parametrize("name, change, text", [
    ("owner-membership.json", "truncate", "authority file corrupt"),
    ("owner-membership.json", "symlink", "refusing symlink"),
    ("owner-audience.key", "symlink", "refusing symlink"),
    ("owner-membership.json", "fifo", "refusing non-regular file"),  # refused at once, not read
    ("owner-audience.key", "fifo", "refusing non-regular file"),
    ("owner-audience.key", "mode", "has permissive mode"),
    ("owner-audience.key", "remove", "authority file missing"),
    (".", "mode", "group/other-writable"),
])
def test_an_authority_file_replaced_under_a_running_node_is_refused_by_name_and_calls_go_on(live, tmp_path, name,
                                                                                            change, text):
    provider, c, client = live
    path = os.path.normpath(os.path.join(provider.dir, name))
    if change == "truncate":
        open(path, "w").close()
    elif change == "symlink":
        os.rename(path, str(tmp_path / "moved"))
        os.symlink(str(tmp_path / "moved"), path)
    elif change == "mode":
        os.chmod(path, 0o777 if name == "." else 0o640)
    elif change == "fifo":
        os.remove(path)
        os.mkfifo(path, 0o600)
    else:
        os.remove(path)
    got = provider.ask("install")
    assert text in got["error"] and path in got["error"], got
    # The authority installed before stays in force.
    assert call(client, b"z") == b"echo:z"


def test_a_provider_whose_own_floor_rises_stops_admitting_calls(live):
    provider, c, client = live
    write_floors(provider.dir, [(PROVIDER_ID, 4)])
    got = provider.ask("install")
    assert "owner certificate generation 3 is below the persisted revocation floor 4" in got["error"], got
    # The node's installed authority names a revoked certificate now: it serves no one.
    assert call(client, b"after") == UNAVAILABLE
    assert [r for _, r in provider.ask("calls") if r == "after"] == []


def test_a_provider_whose_own_certificate_expires_mid_session_stops_admitting_calls(tmp_path):
    """The provider's clock is stepped 10 s ahead, past its certificate's end, while the
    caller's still reads it valid: the provider's own check is what refuses."""
    d = write_authority_dir(str(tmp_path / "p"), ORG, PROVIDER_ID)
    ends = int(time.time()) + 15
    body = ORG.id + PROVIDER_ID + struct.pack("<QQIQ", ends - 1000, ends, 3, 7)
    with open(os.path.join(d, "owner-membership.json"), "w") as f:
        json.dump({"version": 1, "owner_org": ORG.id.hex(),
                   "owner_cert": (body + ORG.sign(b"vyx-org-cert-v1" + body)).hex()}, f)
    offset = tmp_path / "offset"
    offset.write_text("0")
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    provider = Provider(tmp_path, c, clock_offset_env(offset))
    try:
        c.start()
        with vyx.OrgClient.bind(c, credentials(c)) as client:
            first_call(client)
            assert time.time() < ends - 8, "the first call came too late to step the clock"
            time.sleep(ends - 8 - time.time())
            offset.write_text("10")
            time.sleep(0.1)
            assert call(client, b"late") == UNAVAILABLE
            assert [r for _, r in provider.ask("calls") if r == "late"] == []
    finally:
        c.shutdown()
        provider.kill()


def test_a_provider_floor_the_caller_raises_in_its_own_directory_stops_its_calls_before_they_leave(live, tmp_path):
    provider, c, client = live
    write_floors(str(tmp_path / "c"), [(PROVIDER_ID, 4)])
    vyx.install_org_authority(c, str(tmp_path / "c"))
    got = call(client, b"gone")
    assert got.startswith("OrgDiscoveryError: org:discovery:no_authorized_provider"), got
    assert [r for _, r in provider.ask("calls") if r == "gone"] == []


def test_a_caller_whose_certificate_ends_mid_session_is_refused_by_the_provider(tmp_path):
    """The caller's authority allows 300 s of skew, so it still sends; the provider allows none."""
    c = org_node(tmp_path, "c", CONSUMER_SEED, verification_skew_secs=300)
    ends = int(time.time()) + 6
    body = ORG.id + c.entity_id + struct.pack("<QQIQ", ends - 1000, ends, 3, 7)
    provider = Provider(tmp_path, c)
    try:
        c.start()
        with vyx.OrgClient.bind(c, credentials(c, membership=body + ORG.sign(b"vyx-org-cert-v1" + body))) as client:
            first_call(client)
            assert call(client, b"in time") == b"echo:in time"
            time.sleep(max(0.0, ends + 1 - time.time()))
            assert call(client, b"late") == DENIED
            assert [r for _, r in provider.ask("calls") if r == "late"] == []
    finally:
        c.shutdown()
        provider.kill()
