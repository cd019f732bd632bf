"""Enrollment across processes: an operator process serving joins, device processes dialling
it. One invite raced by several devices at once, the same join replayed, and the operator
killed while a join waits on it."""

import json
import os
import subprocess
import sys
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from process_stop import stop  # noqa: E402

PSK = "ab" * 32

OPERATOR = """
import sys, vyx
root = vyx.Identity.from_seed(bytes([0x41]) * 32)
operator = vyx.OperatorEnrollment(root, sys.argv[1] + "/devices.json", sys.argv[1] + "/delegation-revocations.json")
m = vyx.VyxMesh("127.0.0.1:0", "%s", permissive_channels=True)
m.start()
handle = m.serve_enrollment_auto(operator, 3600)
for line in sys.stdin:
    print(operator.invite(m.rendezvous_string(), 600).encode(), flush=True)
""" % PSK

DEVICE = """
import json, sys, vyx
m = vyx.VyxMesh("127.0.0.1:0", "%s", permissive_channels=True)
m.start()
device = vyx.Identity.from_seed(bytes([int(sys.argv[1])]) * 32)
invite = sys.stdin.readline().strip()
try:
    chain = m.join(device, invite, "dev" + sys.argv[1], [])
    print(json.dumps({"leaf": chain.leaf.hex()}), flush=True)
except RuntimeError as e:
    print(json.dumps({"error": str(e)}), flush=True)
m.shutdown()
""" % PSK


@pytest.fixture
def operator(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", OPERATOR, str(tmp_path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)

    def invite():
        proc.stdin.write("\n")
        proc.stdin.flush()
        return proc.stdout.readline().strip()
    yield proc, invite
    proc.kill()
    proc.wait()


def devices(tmp_path):
    path = tmp_path / "devices.json"
    return json.loads(path.read_text()) if path.exists() else None


def test_one_invite_raced_by_four_device_processes_admits_exactly_one(operator, tmp_path):
    _, invite = operator
    for round_ in range(3):
        text = invite()
        seeds = [0x50 + 4 * round_ + i for i in range(4)]
        procs = [subprocess.Popen([sys.executable, "-c", DEVICE, str(s)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True) for s in seeds]
        # Every device is up before any is given the invite, so the joins overlap.
        time.sleep(0.5)
        for p in procs:
            p.stdin.write(text + "\n")
            p.stdin.flush()
        results = [json.loads(p.communicate(timeout=60)[0]) for p in procs]
        admitted = [r for r in results if "leaf" in r]
        refused = [r["error"] for r in results if "error" in r]
        assert len(admitted) == 1, results
        assert all(e.startswith("enrollment rejected (code ") for e in refused), refused
        assert any(("invite already used" in e) or ("no outstanding invite" in e) for e in refused), refused
    # The inventory holds the three winners and no one else.
    assert len(devices(tmp_path)["devices"]) == 3, devices(tmp_path)


def test_a_join_replayed_after_it_was_admitted_is_refused(operator, tmp_path):
    _, invite = operator
    text = invite()
    first = subprocess.run([sys.executable, "-c", DEVICE, "96"], input=text + "\n", capture_output=True, text=True,
                           timeout=60)
    assert "leaf" in json.loads(first.stdout)
    again = subprocess.run([sys.executable, "-c", DEVICE, "96"], input=text + "\n", capture_output=True, text=True,
                           timeout=60)
    assert json.loads(again.stdout)["error"].startswith("enrollment rejected (code 2): no outstanding invite")


def test_a_join_whose_operator_is_killed_while_it_waits_fails_and_leaves_the_inventory(operator, tmp_path):
    proc, invite = operator
    text = invite()
    before = devices(tmp_path)
    lock = tmp_path / "devices.json.lock"
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time\n"
                               "f = open(sys.argv[1], 'a+'); fcntl.flock(f, fcntl.LOCK_EX); print(flush=True); "
                               "time.sleep(600)", str(lock)], stdout=subprocess.PIPE, text=True)
    try:
        holder.stdout.readline()
        stop(holder.pid)
        device = subprocess.Popen([sys.executable, "-c", DEVICE, "97"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        device.stdin.write(text + "\n")
        device.stdin.flush()
        time.sleep(2)  # the served join is waiting for the inventory lock
        proc.kill()
        proc.wait()
        started = time.monotonic()
        out = json.loads(device.communicate(timeout=120)[0])
        waited = time.monotonic() - started
    finally:
        holder.kill()
        holder.wait()
    assert out["error"].startswith("enrollment transport failed: call: "), out
    assert waited < 60, waited
    assert devices(tmp_path) == before


REVOKER = """
import sys, vyx
root = vyx.Identity.from_seed(bytes([0x41]) * 32)
operator = vyx.OperatorEnrollment(root, sys.argv[1] + "/devices.json", sys.argv[1] + "/delegation-revocations.json")
sys.stdin.readline()
for i in range(int(sys.argv[3])):
    device = bytes([int(sys.argv[2]), i % 256, i // 256]) + bytes(29)
    operator.revoke(device)
    print(device.hex(), flush=True)
"""


def floors_of(tmp_path):
    floors = vyx.RevocationRegistry()
    floors.load_from_store(str(tmp_path / "delegation-revocations.json"))
    return floors


def test_devices_revoked_by_four_processes_at_once_all_keep_their_floors(tmp_path):
    procs = [subprocess.Popen([sys.executable, "-c", REVOKER, str(tmp_path), str(n), "25"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) for n in range(4)]
    time.sleep(0.5)
    for p in procs:
        p.stdin.write("\n")
        p.stdin.flush()
    revoked = [bytes.fromhex(line) for p in procs for line in p.communicate(timeout=120)[0].split()]
    assert len(revoked) == 100 and all(p.returncode == 0 for p in procs)
    floors = floors_of(tmp_path)
    assert [d for d in revoked if floors.floor(d) != 1] == []


def test_a_revoker_killed_mid_write_leaves_every_floor_it_reported(tmp_path):
    reported = []
    for round_, delay in enumerate([0.3, 0.45, 0.6, 0.75]):
        p = subprocess.Popen([sys.executable, "-c", REVOKER, str(tmp_path), str(round_), "100000"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        p.stdin.write("\n")
        p.stdin.flush()
        time.sleep(delay)
        p.kill()
        reported += [bytes.fromhex(line) for line in p.communicate()[0].split()]
        floors = floors_of(tmp_path)  # the file is whole after every kill
        assert [d for d in reported if floors.floor(d) != 1] == []
    assert reported
