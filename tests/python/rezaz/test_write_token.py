"""WriteToken: text form, parsing refusals, hashing and comparison."""

import pytest

import _vyx

MAX = 2**64 - 1


def test_text_form_repr_and_round_trip():
    t = _vyx.WriteToken(255, 7)
    assert str(t) == "00000000000000ff:7" and repr(t) == "WriteToken(origin_hash=0xff, seq=7)"
    big = _vyx.WriteToken(origin_hash=MAX, seq=MAX)
    assert _vyx.WriteToken.from_string(str(big)) == big
    assert (t.origin_hash, t.seq) == (255, 7)
    with pytest.raises(AttributeError):
        t.seq = 1


@pytest.mark.parametrize("text, reason", [
    ("00000000000000ff", "expected `<origin_hex>:<seq>`"),
    ("0000000000000ff:1", "origin must be 16 lowercase hex chars"),
    ("000000000000000g:1", "origin must be 16 lowercase hex chars"),
    ("00000000000000FF:1", "origin must be 16 lowercase hex chars"),
    ("+000000000000000:1", "origin must be 16 lowercase hex chars"),
    ("00000000000000ff:", "seq must be a decimal u64"),
    ("00000000000000ff:+", "seq must be a decimal u64"),
    ("00000000000000ff:-1", "seq must be a decimal u64"),
    ("00000000000000ff:1:2", "seq must be a decimal u64"),
    ("00000000000000ff:18446744073709551616", "seq must be a decimal u64"),
])
def test_parse_refusals(text, reason):
    with pytest.raises(ValueError) as err:
        _vyx.WriteToken.from_string(text)
    assert str(err.value) == "invalid WriteToken: " + reason


def test_hash_equality_and_no_ordering():
    a, b = _vyx.WriteToken(1, 2), _vyx.WriteToken(1, 2)
    assert a == b and hash(a) == hash(b) and {a: "x"}[b] == "x"
    assert a != _vyx.WriteToken(1, 3) and (a == 5) is False and a != 5
    assert _vyx.WriteToken.from_string("00000000000000ff:+7") == _vyx.WriteToken(255, 7)
    with pytest.raises(TypeError):
        a < b
    for bad in ((-1, 0), (0, 2**64)):
        with pytest.raises(OverflowError):
            _vyx.WriteToken(*bad)
    with pytest.raises(TypeError):
        _vyx.WriteToken.from_string(5)
