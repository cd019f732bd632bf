"""Device enrollment from Python: the records and the operator on real files, and joins and
renewals between loopback nodes of this process (an operator node serving enrollment, device
nodes dialling it from the invite text)."""

import base64
import os
import re
import resource
import stat
import subprocess
import sys
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from fifo_trap import plant_fifo, raised_at_once  # noqa: E402
from process_stop import stop  # noqa: E402
from small_disk import (assert_only_the_owner_can_lock, filled, leftovers_of_killed_saves, no_umask,  # noqa: E402
                        open_directory, read_only, tmpfs)

PSK = "ab" * 32


def node():
    m = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    m.start()
    return m


@pytest.fixture
def operator(tmp_path):
    return vyx.OperatorEnrollment(vyx.Identity.generate(), str(tmp_path / "devices.json"),
                                  str(tmp_path / "delegation-revocations.json"))


@pytest.fixture
def served(operator):
    """(operator node, its serve handle): enrollment served with one-hour grants."""
    op_node = node()
    handle = op_node.serve_enrollment_auto(operator, 3600)
    yield op_node, handle
    handle.stop()
    op_node.shutdown()


@pytest.fixture
def device_node():
    m = node()
    yield m
    m.shutdown()


# ---- records ----

def test_invite_text_is_prefix_and_unpadded_base64url(operator):
    invite = operator.invite("10.0.0.1:7000|" + "00" * 32 + "|7", 600)
    text = invite.encode()
    assert text.startswith("vyx-invite:")
    raw = invite.to_bytes()
    assert text[len("vyx-invite:"):] == base64.urlsafe_b64encode(raw).decode().rstrip("=")
    assert raw[:4] == b"VMI1" and len(raw) == 64 + len(invite.rendezvous)
    again = vyx.InviteToken.decode("  " + text + "\n")
    assert again.to_bytes() == raw and again.root == operator.root_id
    assert repr(invite).startswith("InviteToken(root_fingerprint=%s, rendezvous=\"10.0.0.1" % operator.root_fingerprint())
    assert invite.is_expired(invite.expires_at) and not invite.is_expired(invite.expires_at - 1)
    assert invite.root_fingerprint() == vyx.fingerprint(operator.root_id)


@pytest.mark.parametrize("make, detail", [
    (lambda raw: "vyx-invite:" + base64.urlsafe_b64encode(raw).decode(), "invalid base64"),  # padded
    (lambda raw: base64.urlsafe_b64encode(raw).decode().rstrip("="), "missing vyx-invite: prefix"),
    (lambda raw: raw + b"\0", "trailing bytes"),
    (lambda raw: raw[:51], "truncated nonce"),
    (lambda raw: raw[:59], "truncated expiry"),
])
def test_malformed_invites(operator, make, detail):
    # A 65-byte record: its base64 needs padding, so the padded text is refused.
    raw = operator.invite("r", 60).to_bytes()
    bad = make(raw)
    parse = vyx.InviteToken.decode if isinstance(bad, str) else vyx.InviteToken.from_bytes
    with pytest.raises(RuntimeError) as e:
        parse(bad)
    assert str(e.value) == "malformed invite token: " + detail


def test_no_constructors_and_argument_errors(operator):
    for cls in (vyx.InviteToken, vyx.JoinRequest, vyx.JoinOutcome, vyx.DeviceRecord, vyx.EnrollmentServeHandle):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(vyx.IdentityError, match="got 33$"):
        vyx.fingerprint(b"\0" * 33)
    with pytest.raises(TypeError):
        vyx.fingerprint(bytearray(32))
    with pytest.raises(TypeError, match="tags"):
        vyx.JoinRequest.create(vyx.Identity.generate(), "n", "single", operator.invite("r", 60))
    with pytest.raises(vyx.IdentityError, match="got 31$"):
        operator.revoke(b"\0" * 31)
    with pytest.raises(TypeError):
        operator.revoke(bytearray(32))
    request = vyx.JoinRequest.create(vyx.Identity.generate(), "n", [], operator.invite("r", 60))
    with pytest.raises(OverflowError):
        operator.approve(request, 60, max_depth=256)


def test_join_request_signature_and_tag_limit(operator):
    device = vyx.Identity.generate()
    request = vyx.JoinRequest.create(device, "laptop", ("desk", "eu"), operator.invite("r", 60))
    assert request.device == device.entity_id and request.tags == ["desk", "eu"]
    assert repr(request) == 'JoinRequest(device=0x%s, name="laptop")' % device.entity_id.hex()
    raw = request.to_bytes()
    assert vyx.JoinRequest.from_bytes(raw).verify_self_signature()
    altered = raw.replace(b"laptop", b"laptoq")
    assert not vyx.JoinRequest.from_bytes(altered).verify_self_signature()

    many = vyx.JoinRequest.create(device, "n", ["t"] * 65, operator.invite("r", 60))
    with pytest.raises(RuntimeError, match="^malformed join request: too many tags$"):
        vyx.JoinRequest.from_bytes(many.to_bytes())
    answer = vyx.JoinOutcome.from_bytes(operator.handle_join_request(many.to_bytes(), 60))
    assert answer.reject_code == 1
    empty = vyx.JoinOutcome.from_bytes(operator.handle_join_request(b"", 60))
    assert (empty.reject_code, empty.reject_message) == (1, "malformed join request: truncated")
    assert repr(empty) == 'JoinOutcome(rejected, code=1, message="malformed join request: truncated")'
    with pytest.raises(RuntimeError, match=r"^enrollment rejected \(code 1\): malformed join request: truncated$"):
        empty.into_chain(device.entity_id, operator.root_id)


def test_admitted_outcome_binds_device_and_root(operator):
    device = vyx.Identity.generate()
    request = vyx.JoinRequest.create(device, "n", [], operator.invite("r", 60))
    outcome = vyx.JoinOutcome.from_bytes(operator.handle_join_request(request.to_bytes(), 600))
    assert outcome.is_admitted and outcome.reject_code is None and outcome.reject_message is None
    assert repr(outcome) == "JoinOutcome(admitted)"
    first = outcome.into_chain(device.entity_id, operator.root_id)
    assert first.to_bytes() == outcome.into_chain(device.entity_id, operator.root_id).to_bytes()
    assert (first.root, first.leaf, len(first)) == (operator.root_id, device.entity_id, 1)
    untrusted = "^the admitted delegation does not anchor at the invited mesh root / this device$"
    with pytest.raises(RuntimeError, match=untrusted):
        outcome.into_chain(vyx.Identity.generate().entity_id, operator.root_id)
    with pytest.raises(RuntimeError, match=untrusted):  # a rogue operator of another root
        outcome.into_chain(device.entity_id, vyx.Identity.generate().entity_id)


# ---- the operator on its files ----

def test_approval_order_and_single_use(operator, tmp_path):
    device = vyx.Identity.generate()
    invite = operator.invite("r", 600)
    request = vyx.JoinRequest.create(device, "n", ["t"], invite)
    chain = operator.approve(request, 600, max_depth=None)
    assert chain.verify(device.entity_id, operator.root_id, vyx.RevocationRegistry())
    assert vyx.parse_token(chain.to_bytes()[1:])["delegation_depth"] == 4
    with pytest.raises(RuntimeError, match="^no outstanding invite matches this request$"):
        operator.approve(request, 600)  # retired once redeemed
    [record] = operator.devices()
    assert (record.device, record.name, record.tags, record.is_revoked) == (device.entity_id, "n", ["t"], False)

    other = vyx.OperatorEnrollment(vyx.Identity.generate(), str(tmp_path / "devices.json"),
                                   str(tmp_path / "delegation-revocations.json"))
    assert [r.device for r in other.devices()] == [device.entity_id]
    with pytest.raises(RuntimeError, match="^no outstanding invite matches this request$"):
        other.approve(vyx.JoinRequest.create(device, "n", [], invite), 600)

    spent = operator.invite("r", 0)
    assert spent.expires_at <= int(time.time())
    assert all(i.to_bytes() != spent.to_bytes() for i in operator.pending_invites(spent.expires_at))
    with pytest.raises(RuntimeError, match="^no outstanding invite matches this request$"):
        operator.approve(vyx.JoinRequest.create(device, "n", [], spent), 600)
    assert operator.invite("r", 2**64 - 1).expires_at == 2**64 - 1


def test_revoke_and_forget(operator, tmp_path):
    ghost = b"\x07" * 32
    assert not (tmp_path / "devices.json").exists()
    assert operator.revoke(ghost) is None
    assert (tmp_path / "devices.json").exists() and operator.devices() == []
    floors = vyx.RevocationRegistry()
    floors.load_from_store(str(tmp_path / "delegation-revocations.json"))
    assert floors.floor(ghost) == 1

    device = vyx.Identity.generate()
    operator.approve(vyx.JoinRequest.create(device, "pad", [], operator.invite("r", 60)), 600)
    operator.revoke(device.entity_id)
    [record] = operator.devices()
    assert record.is_revoked and record.revoked_at >= record.enrolled_at
    assert repr(record).endswith("revoked=true)") and repr(record).startswith('DeviceRecord(name="pad"')
    assert operator.forget(device.entity_id) and not operator.forget(device.entity_id)
    assert operator.devices() == []
    floors.load_from_store(str(tmp_path / "delegation-revocations.json"))
    assert floors.floor(device.entity_id) == 1  # forgetting leaves the floor


def test_corrupt_inventory_is_reported_and_kept(operator, tmp_path):
    (tmp_path / "devices.json").write_text("{not json")
    with pytest.raises(RuntimeError, match="^device registry at .* is corrupt: "):
        operator.devices()
    with pytest.raises(RuntimeError, match="^device registry at "):
        operator.forget(b"\1" * 32)
    assert (tmp_path / "devices.json").read_text() == "{not json"


def test_named_pipes_as_lock_files_fail_each_change_at_once_and_spend_nothing(operator, tmp_path):
    devices_lock = plant_fifo(str(tmp_path / "devices.json.lock"))
    device = vyx.Identity.generate()
    request = vyx.JoinRequest.create(device, "n", [], operator.invite("r", 60))
    e = raised_at_once(lambda: operator.approve(request, 600), devices_lock)
    assert str(e) == f"device registry I/O at {tmp_path / 'devices.json'}: not a regular file: {devices_lock}"
    assert str(raised_at_once(lambda: operator.forget(device.entity_id), devices_lock)).startswith(
        "device registry I/O at ")
    os.unlink(devices_lock)
    operator.approve(request, 600)  # the invite was not spent by the refusal

    revocations_lock = plant_fifo(str(tmp_path / "delegation-revocations.json.lock"))
    e = raised_at_once(lambda: operator.revoke(device.entity_id), revocations_lock)
    assert str(e) == (f"revocation store I/O at {tmp_path / 'delegation-revocations.json'}: "
                      f"not a regular file: {revocations_lock}")
    assert not operator.devices()[0].is_revoked


# ---- the device's file ----

def enrolled(operator, tmp_path):
    device = vyx.Identity.generate()
    chain = operator.approve(vyx.JoinRequest.create(device, "n", [], operator.invite("rv|x|1", 60)), 600)
    return vyx.DeviceEnrollment(device, chain, "rv|x|1", 1_700_000_000), device


def test_device_enrollment_round_trip(operator, tmp_path):
    enrollment, device = enrolled(operator, tmp_path)
    path = tmp_path / "sub" / "device.json"
    enrollment.save(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    back = vyx.DeviceEnrollment.load(str(path))
    assert (back.root, back.chain.to_bytes(), back.rendezvous, back.enrolled_at, back.device.entity_id) == (
        operator.root_id, enrollment.chain.to_bytes(), "rv|x|1", 1_700_000_000, device.entity_id)
    assert back.is_valid(vyx.RevocationRegistry())
    assert repr(back) == "DeviceEnrollment(device=0x%s, expires_at=%d)" % (device.entity_id.hex(), back.expires_at)
    assert back.needs_renewal(600, back.expires_at - 600) and not back.needs_renewal(599, back.expires_at - 600)
    assert back.needs_renewal(2**64 - 1, 2**64 - 1)
    assert vyx.DeviceEnrollment.load(str(tmp_path / "missing.json")) is None
    assert [p.name for p in path.parent.iterdir()] == ["device.json"]  # no temporary left


def test_device_enrollment_file_checks(operator, tmp_path):
    enrollment, _ = enrolled(operator, tmp_path)
    path = tmp_path / "device.json"
    enrollment.save(str(path))
    os.chmod(path, 0o644)
    with pytest.raises(RuntimeError) as e:
        vyx.DeviceEnrollment.load(str(path))
    assert "has mode 0o644" in str(e.value) and "chmod 600 %s" % path in str(e.value)
    os.chmod(path, 0o400)
    link = tmp_path / "link.json"
    link.symlink_to(path)
    assert vyx.DeviceEnrollment.load(str(link)) is not None
    with pytest.raises(RuntimeError, match="is not a regular file"):
        vyx.DeviceEnrollment.load(str(tmp_path))
    empty = tmp_path / "empty.json"
    empty.write_text("")
    os.chmod(empty, 0o600)
    with pytest.raises(RuntimeError, match="^device enrollment at .* is corrupt: .*line 1"):
        vyx.DeviceEnrollment.load(str(empty))
    # A huge file is refused from its size, never read in.
    huge = tmp_path / "huge.json"
    with open(huge, "wb") as f:
        f.truncate(1 << 30)  # sparse
    os.chmod(huge, 0o600)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(RuntimeError) as e:
        vyx.DeviceEnrollment.load(str(huge))
    assert str(e.value) == f"device enrollment I/O at {huge}: {huge} is larger than the limit of 268435456 bytes"
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 << 10  # KiB



def test_a_save_no_load_would_take_is_refused_and_the_files_kept(operator, tmp_path):
    """A name or rendezvous so long that the file would pass the 256 MiB a load reads must not
    replace the file: the inventory, or the device's key, would be lost with it."""
    too_long = "n" * (256 << 20)
    kept = vyx.Identity.generate()
    operator.approve(vyx.JoinRequest.create(kept, "kept", [], operator.invite("r", 60)), 600)
    registry = tmp_path / "devices.json"
    before = registry.read_bytes()
    request = vyx.JoinRequest.create(vyx.Identity.generate(), too_long, [], operator.invite("r", 60))
    refusal = f"{registry}: saving would make {registry} larger than the limit of 268435456 bytes, so it was left as it was"
    with pytest.raises(RuntimeError, match=f"^device registry I/O at {re.escape(refusal)}$"):
        operator.approve(request, 600)
    del request
    assert registry.read_bytes() == before and [r.name for r in operator.devices()] == ["kept"]
    operator.revoke(kept.entity_id)
    assert operator.devices()[0].is_revoked

    enrollment, _ = enrolled(operator, tmp_path)
    path = tmp_path / "device.json"
    enrollment.save(str(path))
    before = path.read_bytes()
    longer = vyx.DeviceEnrollment(enrollment.device, enrollment.chain, too_long, enrollment.enrolled_at)
    refusal = f"{path}: saving would make {path} larger than the limit of 268435456 bytes, so it was left as it was"
    with pytest.raises(RuntimeError, match=f"^device enrollment I/O at {re.escape(refusal)}$"):
        longer.save(str(path))
    assert path.read_bytes() == before and vyx.DeviceEnrollment.load(str(path)).rendezvous == "rv|x|1"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["delegation-revocations.json", "delegation-revocations.json.lock",
                                                           "device.json", "devices.json", "devices.json.lock"]


@pytest.mark.parametrize("damage, lead", [
    (lambda text, seed: text.replace('"%s"' % seed, "109217430454368"), "invalid type at line 1 column "),
    (lambda text, seed: re.sub(r'"enrolled_at":\d+', '"enrolled_at":"%s"' % seed, text), "invalid type at line 1 column "),
    (lambda text, seed: re.sub(r'"enrolled_at":\d+', '"enrolled_at":-9%s' % "".join(c for c in seed if c.isdigit()), text),
     "invalid type at line 1 column "),
])
def test_a_damaged_device_file_never_shows_the_seed(operator, tmp_path, damage, lead):
    enrollment, _ = enrolled(operator, tmp_path)
    path = tmp_path / "device.json"
    enrollment.save(str(path))
    text = path.read_text()
    seed = re.search(r'"device_seed":"([0-9a-f]+)"', text).group(1)
    path.write_text(damage(text, seed))
    with pytest.raises(RuntimeError) as e:
        vyx.DeviceEnrollment.load(str(path))
    assert str(e.value).startswith(f"device enrollment at {path} is corrupt: {lead}")
    digits = "".join(c for c in seed if c.isdigit())
    assert seed[:8] not in str(e.value) and "109217430454368" not in str(e.value) and digits[:8] not in str(e.value)


# ---- over the mesh ----

def test_join_save_renew_revoke_rejoin(operator, served, device_node, tmp_path):
    op_node, handle = served
    assert repr(handle) == "EnrollmentServeHandle(serving=true)"
    device = vyx.Identity.generate()
    text = operator.invite(op_node.rendezvous_string(), 600).encode()
    chain = device_node.join(device, text, "laptop", ["desk"])
    assert (chain.root, chain.leaf, len(chain)) == (operator.root_id, device.entity_id, 1)
    with pytest.raises(RuntimeError, match=r"^enrollment rejected \(code 2\): no outstanding invite"):
        device_node.join(device, text, "laptop", [])  # single use

    path = str(tmp_path / "device.json")
    vyx.DeviceEnrollment(device, chain, op_node.rendezvous_string(), int(time.time())).save(path)
    stored = vyx.DeviceEnrollment.load(path)
    before = stored.chain.to_bytes()
    started = time.monotonic()
    fresh = device_node.renew(stored)
    # The device already holds a session with the operator: the renewal reuses it.
    assert time.monotonic() - started < 2.0
    assert (fresh.root, fresh.leaf) == (operator.root_id, device.entity_id)
    assert stored.chain.to_bytes() == before
    vyx.DeviceEnrollment(device, fresh, stored.rendezvous, stored.enrolled_at).save(path)

    operator.revoke(device.entity_id)
    with pytest.raises(RuntimeError, match=r"^enrollment rejected \(code 8\): the presented grant is not renewable"):
        device_node.renew(vyx.DeviceEnrollment.load(path))
    # Joining again with a new invite is admitted, but the inventory keeps the revocation.
    device_node.join(device, operator.invite(op_node.rendezvous_string(), 600).encode(), "laptop", [])
    [record] = operator.devices()
    assert record.is_revoked


def test_a_join_meeting_a_named_pipe_is_refused_at_once_and_its_invite_stays_good(operator, served, device_node,
                                                                                   tmp_path):
    op_node, _ = served
    lock = plant_fifo(str(tmp_path / "devices.json.lock"))
    device = vyx.Identity.generate()
    text = operator.invite(op_node.rendezvous_string(), 600).encode()
    e = raised_at_once(lambda: device_node.join(device, text, "laptop", []), lock)
    assert str(e).startswith("enrollment rejected (code ") and "device registry I/O at " in str(e), str(e)
    os.unlink(lock)
    assert device_node.join(device, text, "laptop", []).leaf == device.entity_id



def joined(operator, op_node, device_node, device):
    """A device enrolled over the mesh, as its saved enrollment holds it."""
    chain = device_node.join(device, operator.invite(op_node.rendezvous_string(), 600).encode(), "laptop", [])
    return vyx.DeviceEnrollment(device, chain, op_node.rendezvous_string(), int(time.time()))


@pytest.mark.parametrize("verb", ["join", "renew"])
def test_a_served_change_behind_a_stopped_holder_of_the_inventory_lock_is_refused_in_time(
        operator, served, device_node, tmp_path, verb):
    """An operator's own script stopped (Ctrl-Z) while it holds the inventory's lock: the served
    join or renewal gives up on the lock before the device gives up on the call, and says why,
    rather than admitting the device after it has left (a join so spent its invite for nobody)."""
    op_node, _ = served
    device = vyx.Identity.generate()
    text = operator.invite(op_node.rendezvous_string(), 600).encode()
    if verb == "join":
        change = lambda: device_node.join(device, text, "laptop", [])  # noqa: E731
    else:
        enrollment = joined(operator, op_node, device_node, device)
        change = lambda: device_node.renew(enrollment)  # noqa: E731
    before = [(r.device, r.enrolled_at) for r in operator.devices()]
    lock = tmp_path / "devices.json.lock"
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time\n"
                               "f = open(sys.argv[1], 'a+'); fcntl.flock(f, fcntl.LOCK_EX); print(flush=True); time.sleep(600)",
                               str(lock)], stdout=subprocess.PIPE, text=True)
    try:
        holder.stdout.readline()
        stop(holder.pid)
        started = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            change()
        waited = time.monotonic() - started
        assert str(e.value) == (f"enrollment rejected (code 6): device registry I/O at {tmp_path / 'devices.json'}: "
                                f"{lock} was held by another process for 5000 ms"), str(e.value)
        assert 5.0 <= waited < 9.0
    finally:
        holder.kill()
        holder.wait()
    assert [(r.device, r.enrolled_at) for r in operator.devices()] == before
    assert change().leaf == device.entity_id  # the invite is still good, the grant renewable


def test_serving_lifecycle(operator, device_node):
    op_node = node()
    try:
        handle = op_node.serve_enrollment_auto(operator, 3600, max_depth=0)
        with pytest.raises(RuntimeError, match="^already serving service `vyx.mesh.enroll` on this node$"):
            op_node.serve_enrollment_auto(operator, 3600)
        device = vyx.Identity.generate()
        chain = device_node.join(device, operator.invite(op_node.rendezvous_string(), 600).encode(), "n", [])
        assert vyx.parse_token(chain.to_bytes()[1:])["delegation_depth"] == 0
        assert handle.stop() is None and handle.stop() is None
        assert not handle.serving and repr(handle) == "EnrollmentServeHandle(serving=false)"
        again = op_node.serve_enrollment_auto(operator, 3600)
        again.stop()
    finally:
        op_node.shutdown()


def test_an_operator_of_another_root_knows_no_such_invite(tmp_path, device_node):
    """An invite of one root pointing at a node that serves another root admits nobody there."""
    expected = vyx.OperatorEnrollment(vyx.Identity.generate(), str(tmp_path / "a.json"), str(tmp_path / "ar.json"))
    rogue = vyx.OperatorEnrollment(vyx.Identity.generate(), str(tmp_path / "b.json"), str(tmp_path / "br.json"))
    rogue_node = node()
    try:
        handle = rogue_node.serve_enrollment_auto(rogue, 600)
        invite = expected.invite(rogue_node.rendezvous_string(), 600)
        with pytest.raises(RuntimeError, match=r"^enrollment rejected \(code 2\)"):
            device_node.join(vyx.Identity.generate(), invite.encode(), "n", [])
        handle.stop()
    finally:
        rogue_node.shutdown()


def test_shut_down_mesh_and_bad_invite(operator):
    m = node()
    enrollment = vyx.DeviceEnrollment(vyx.Identity.generate(),
                                      operator.approve(vyx.JoinRequest.create(vyx.Identity.generate(), "n", [],
                                                                              operator.invite("r", 60)), 60),
                                      "r", 0)
    with pytest.raises(RuntimeError, match="^invalid invite string: malformed invite token: missing vyx-invite: prefix$"):
        m.join(vyx.Identity.generate(), "nope", "n", [])
    with pytest.raises(RuntimeError, match="^enrollment transport failed: malformed rendezvous locator$"):
        m.renew(enrollment)
    m.shutdown()
    for call in (lambda: m.join(vyx.Identity.generate(), "nope", "n", []), lambda: m.renew(enrollment),
                 lambda: m.serve_enrollment_auto(operator, 60)):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


# ---- small, full and read-only file systems, and other accounts ----

@pytest.mark.parametrize("before", [None, 0o644], ids=["made here", "0644"])
def test_no_other_account_can_open_the_stores_locks_or_read_the_device_key(before):
    # With no umask to narrow them, and in a directory others may enter: a lock file another
    # account can open is one it can hold for good, stopping every approval and revocation.
    with open_directory() as d, no_umask():
        devices, revocations, device_file = d / "devices.json", d / "revocations.json", d / "device.json"
        if before is not None:  # left by an earlier build
            for lock in (f"{devices}.lock", f"{revocations}.lock"):
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT, before)
                os.close(fd)
        op = vyx.OperatorEnrollment(vyx.Identity.generate(), str(devices), str(revocations))
        enrollment, device = enrolled(op, d)
        op.revoke(device.entity_id)
        enrollment.save(str(device_file))
        for lock in (f"{devices}.lock", f"{revocations}.lock"):
            assert_only_the_owner_can_lock(lock)
        for secret in (devices, revocations, device_file):
            assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600, secret
        assert [r.is_revoked for r in op.devices()] == [True]


def test_a_full_or_read_only_file_system_refuses_changes_and_keeps_the_files(tmp_path):
    with tmpfs(tmp_path / "mnt") as mnt:
        devices, revocations, device_file = mnt / "devices.json", mnt / "revocations.json", mnt / "device.json"
        op = vyx.OperatorEnrollment(vyx.Identity.generate(), str(devices), str(revocations))
        enrollment, device = enrolled(op, mnt)
        for i in range(24):  # a registry of some 9 KiB, more than the room left below
            op.approve(vyx.JoinRequest.create(vyx.Identity.generate(), f"pad{i}" + "x" * 200, [],
                                              op.invite("r", 60)), 600)
        op.revoke(vyx.Identity.generate().entity_id)
        enrollment.save(str(device_file))
        files = sorted(os.listdir(mnt))
        kept = {p: p.read_bytes() for p in (devices, revocations, device_file)}
        assert len(kept[devices]) > 8192
        other = vyx.DeviceEnrollment(vyx.Identity.generate(), enrollment.chain, "elsewhere", 5)

        def unchanged():
            assert {p: p.read_bytes() for p in kept} == kept
            assert sorted(os.listdir(mnt)) == files  # no temporary file left
            assert len(op.devices()) == 25 and not any(r.is_revoked for r in op.devices())
            registry = vyx.RevocationRegistry()
            registry.load_from_store(str(revocations))
            assert registry.floor(device.entity_id) == 0
            assert vyx.DeviceEnrollment.load(str(device_file)).rendezvous == "rv|x|1"

        for room in (0, 4096):
            with filled(mnt, room):
                files = sorted(files + ["filler"])
                with pytest.raises(RuntimeError, match=f"^device registry I/O at {devices}: No space left on device$"):
                    op.approve(vyx.JoinRequest.create(vyx.Identity.generate(), "n", [], op.invite("r", 60)), 600)
                if room == 0:  # the smaller files fit the page of room
                    with pytest.raises(RuntimeError, match=f"^revocation store I/O at {revocations}: "
                                                           "No space left on device$"):
                        op.revoke(device.entity_id)
                    with pytest.raises(RuntimeError, match=f"^device enrollment I/O at {device_file}: "
                                                           "No space left on device$"):
                        other.save(str(device_file))
                unchanged()
                files.remove("filler")
        with read_only(mnt):
            with pytest.raises(RuntimeError, match=f"^device registry I/O at {devices}: Read-only file system$"):
                op.approve(vyx.JoinRequest.create(vyx.Identity.generate(), "n", [], op.invite("r", 60)), 600)
            with pytest.raises(RuntimeError, match=f"^revocation store I/O at {revocations}: Read-only file system$"):
                op.revoke(device.entity_id)
            with pytest.raises(RuntimeError, match=f"^device enrollment I/O at {device_file}: Read-only file system$"):
                other.save(str(device_file))
            unchanged()
        op.revoke(device.entity_id)  # room again, and writable
        other.save(str(device_file))
        assert [r.is_revoked for r in op.devices() if r.device == device.entity_id] == [True]
        assert vyx.DeviceEnrollment.load(str(device_file)).rendezvous == "elsewhere"


def test_the_first_saves_remove_what_saves_killed_in_gone_processes_left(tmp_path):
    op = vyx.OperatorEnrollment(vyx.Identity.generate(), str(tmp_path / "devices.json"),
                                str(tmp_path / "revocations.json"))
    with leftovers_of_killed_saves(tmp_path, "devices") as (_, devices_keep), \
            leftovers_of_killed_saves(tmp_path, "revocations") as (_, revocations_keep), \
            leftovers_of_killed_saves(tmp_path, "device", ".0") as (_, device_keep):  # each a copy of a seed
        enrollment, _ = enrolled(op, tmp_path)
        op.revoke(vyx.Identity.generate().entity_id)
        enrollment.save(str(tmp_path / "device.json"))
        stores = ["devices.json", "devices.json.lock", "revocations.json", "revocations.json.lock", "device.json"]
        assert sorted(os.listdir(tmp_path)) == sorted(devices_keep + revocations_keep + device_keep + stores)
