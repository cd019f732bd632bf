"""Fixtures of the blob tests."""

import pytest

import _vyx
from blob_helpers import fresh_id


@pytest.fixture
def adapter_id():
    """A fresh adapter id, unregistered after the test."""
    ident = fresh_id()
    yield ident
    _vyx.unregister_blob_adapter(ident)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out a time-out of seconds; a CTest entry of its own, labelled slow")
