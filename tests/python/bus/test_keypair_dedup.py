"""Transport key pairs and the consumer-side stream duplicate filter."""

import re
import threading

import pytest

import vyx


def test_generated_keypairs():
    a, b = vyx.generate_vyx_keypair(), vyx.generate_vyx_keypair()
    for k in (a, b):
        assert re.fullmatch("[0-9a-f]{64}", k.public_key)
        assert re.fullmatch("[0-9a-f]{64}", k.secret_key)
        assert repr(k) == f"VyxKeypair(public_key='{k.public_key[:8]}...', secret_key='[REDACTED]')"
    assert a.public_key != b.public_key and a.secret_key != b.secret_key
    with pytest.raises(AttributeError):
        a.public_key = "x"
    assert vyx.generate_vyx_keypair.__text_signature__ == "()"
    assert vyx.VyxKeypair.public_key.__doc__ == "Hex-encoded 32-byte public key"


def test_a_generated_pair_configures_a_responder():
    # The public key belongs to the secret key: X25519 of the secret with the base point.
    pytest.importorskip("cryptography")
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    k = vyx.generate_vyx_keypair()
    private = X25519PrivateKey.from_private_bytes(bytes.fromhex(k.secret_key))
    assert private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex() == k.public_key


@pytest.mark.parametrize("arg,capacity", [((), 4096), ((None,), 4096), ((0,), 1), ((10**9,), 16777216)])
def test_capacities(arg, capacity):
    assert vyx.RedisStreamDedup(*arg).capacity == capacity


@pytest.mark.parametrize("bad,exc", [(-1, OverflowError), (2**64, OverflowError), ("10", TypeError)])
def test_bad_capacities_name_the_argument(bad, exc):
    with pytest.raises(exc, match="^argument 'capacity': "):
        vyx.RedisStreamDedup(capacity=bad)


def test_test_and_insert():
    d = vyx.RedisStreamDedup()
    assert repr(d) == "RedisStreamDedup(len=0, capacity=4096)"
    assert (d.len, d.is_empty) == (0, True)
    assert d.is_duplicate("n:0:0:0") is False
    assert (d.len, d.is_empty) == (1, False)
    assert d.is_duplicate(dedup_id="n:0:0:0") is True
    assert d.len == 1
    with pytest.raises(TypeError, match="^argument 'dedup_id': "):
        d.is_duplicate(5)
    # A failure of the interpreter's own other than TypeError passes unchanged.
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        d.is_duplicate("\ud800")
    assert not hasattr(d, "__len__")
    with pytest.raises(AttributeError):
        d.len = 3


def test_oldest_ids_are_evicted_first():
    d = vyx.RedisStreamDedup(2)
    for i in "abc":
        assert d.is_duplicate(i) is False
    assert d.is_duplicate("a") is False  # evicted by c; recording it again evicts b
    assert d.is_duplicate("c") is True
    assert d.is_duplicate("b") is False


def test_clear_keeps_the_capacity():
    d = vyx.RedisStreamDedup(3)
    for i in "xyz":
        d.is_duplicate(i)
    assert d.clear() is None
    assert (d.len, d.capacity) == (0, 3)
    assert d.is_duplicate("x") is False


def test_threads_share_one_filter():
    d = vyx.RedisStreamDedup(10000)
    new = []
    lock = threading.Lock()

    def record():
        mine = sum(1 for i in range(2000) if not d.is_duplicate(f"id-{i}"))
        with lock:
            new.append(mine)

    threads = [threading.Thread(target=record) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each id is new to exactly one caller.
    assert sum(new) == 2000
    assert d.len == 2000
