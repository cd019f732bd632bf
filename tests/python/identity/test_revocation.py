"""Revocation floors: only rising, in process and from the store file on disk (good, corrupt,
untrusted, missing), and the default store path."""

import json
import os

import pytest

import vyx

A = bytes(range(32))
B = bytes(range(1, 33))


def test_floors_only_rise():
    r = vyx.RevocationRegistry()
    assert r.floor(A) == 0
    r.revoke(A)
    r.revoke(A)
    assert r.floor(A) == 1
    r.revoke_below(B, 5)
    r.revoke_below(B, 3)
    r.revoke(B)
    assert r.floor(B) == 5
    r.revoke_below(bytes(32), 0)
    assert r.floor(bytes(32)) == 0


def test_argument_checks_come_in_order():
    r = vyx.RevocationRegistry()
    with pytest.raises(vyx.IdentityError) as e:
        r.floor(bytes(31))
    assert str(e.value) == "identity: entity_id must be 32 bytes, got 31"
    with pytest.raises(OverflowError):
        r.revoke_below(bytes(31), 2**32)
    with pytest.raises(TypeError, match="issuer"):
        r.revoke("x" * 32)


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "delegation-revocations.json"

    def write(doc, mode=0o600):
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
        os.chmod(path, mode)
        return str(path)

    return write


def floors(*entries):
    return {"floors": [{"issuer": i, "generation": g} for i, g in entries]}


@pytest.mark.parametrize(
    "doc, expected",
    [
        ({}, 0),
        ({"floors": []}, 0),
        (floors((A.hex(), 3)), 3),
        (floors((A.hex().upper(), 3)), 3),
        (floors(("0x" + A.hex(), 3)), 3),
        (floors((A.hex(), 2), (A.hex(), 7)), 7),
        ({"floors": [{"issuer": A.hex(), "generation": 4, "note": "x"}], "other": 1}, 4),
    ],
)
def test_good_store_files(store, doc, expected):
    r = vyx.RevocationRegistry()
    r.load_from_store(store(doc))
    r.load_from_store(store(doc))
    assert r.floor(A) == expected


def test_loading_never_lowers_an_in_process_floor(store):
    r = vyx.RevocationRegistry()
    r.revoke_below(A, 9)
    r.load_from_store(store(floors((A.hex(), 4), (B.hex(), 2))))
    assert (r.floor(A), r.floor(B)) == (9, 2)


@pytest.mark.parametrize(
    "doc, tail",
    [
        (floors((B.hex(), 5), (A.hex()[:63], 1)), "is corrupt: issuer must be 64 hex chars, got 63"),
        (floors((B.hex(), 5), (A.hex()[:10] + "g" + A.hex()[11:], 1)), "is corrupt: issuer has non-hex char at 10"),
        (floors((B.hex(), 5), ("0X" + A.hex(), 1)), "is corrupt: issuer must be 64 hex chars, got 66"),
        (floors((B.hex(), 5), (A.hex(), -1)), None),
        (floors((B.hex(), 5), (A.hex(), 2**32)), None),
        ({"floors": [{"issuer": B.hex(), "generation": 5}, {"issuer": A.hex()}]}, None),
        (json.dumps(floors((B.hex(), 5))) + " x", None),
        ('{"floors": [], "floors": []}', None),
        ("", None),
        ("not json", None),
        # The file holds one object, and so does each entry: arrays in their place are refused.
        ("[]", None),
        (json.dumps([[[B.hex(), 5]]]), None),
        ('{"floors": [["' + B.hex() + '", 5]]}', None),
    ],
)
def test_corrupt_store_files_change_nothing(store, doc, tail):
    path = store(doc)
    r = vyx.RevocationRegistry()
    with pytest.raises(RuntimeError) as e:
        r.load_from_store(path)
    text = str(e.value)
    assert text.startswith(f"revocation store: revocation store at {path} is corrupt: ")
    if tail is not None:
        assert text.endswith(tail)
    else:
        assert " at line " in text and " column " in text
    assert r.floor(B) == 0


def test_missing_file_is_an_empty_store(tmp_path):
    r = vyx.RevocationRegistry()
    assert r.load_from_store(str(tmp_path / "absent.json")) is None
    assert r.floor(A) == 0


def test_a_directory_is_an_io_error(tmp_path):
    with pytest.raises(RuntimeError, match=f"^revocation store: revocation store I/O at {tmp_path}: "):
        vyx.RevocationRegistry().load_from_store(str(tmp_path))


@pytest.mark.parametrize("mode", [0o620, 0o602, 0o666])
def test_a_store_others_may_write_is_not_trusted(store, mode):
    path = store(floors((A.hex(), 3)), mode)
    r = vyx.RevocationRegistry()
    with pytest.raises(RuntimeError) as e:
        r.load_from_store(path)
    assert str(e.value).startswith(f"revocation store: revocation store at {path} is not trusted: its mode ")
    assert r.floor(A) == 0


def test_a_readable_store_is_trusted(store):
    r = vyx.RevocationRegistry()
    r.load_from_store(store(floors((A.hex(), 3)), 0o644))
    assert r.floor(A) == 3


def test_a_symbolic_link_is_not_followed(store, tmp_path):
    target = store(floors((A.hex(), 3)))
    link = tmp_path / "link.json"
    link.symlink_to(target)
    with pytest.raises(RuntimeError, match="is not trusted: it is a symbolic link"):
        vyx.RevocationRegistry().load_from_store(str(link))


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the file away")
def test_a_store_owned_by_another_user_is_not_trusted(store):
    path = store(floors((A.hex(), 3)))
    os.chown(path, 4242, 4242)
    with pytest.raises(RuntimeError, match="is not trusted: it is owned by uid 4242"):
        vyx.RevocationRegistry().load_from_store(path)


def test_default_path(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    assert vyx.default_revocation_store_path() == str(tmp_path / "vyx-mesh" / "delegation-revocations.json")
    monkeypatch.setenv("XDG_DATA_HOME", "relative")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert vyx.default_revocation_store_path() == str(tmp_path / ".local/share/vyx-mesh/delegation-revocations.json")
    monkeypatch.setenv("VYX_MESH_REVOCATION_STORE", "/elsewhere.json")
    assert vyx.default_revocation_store_path().endswith("vyx-mesh/delegation-revocations.json")
