"""The lossy tier: `make lossy` runs every scenario (VYX_LOSSY_TIER=full); `make test` runs only
those marked `short` (a few scenarios through the impairing relay at 3% loss, which need no root)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import lossy_lab  # noqa: E402

FULL = os.environ.get("VYX_LOSSY_TIER") == "full"


def pytest_configure(config):
    config.addinivalue_line("markers", "short: part of the short form inside `make test`")
    config.addinivalue_line("markers", "slow: runs for minutes (the soak's short form); a CTest entry of its own, labelled slow")


def pytest_collection_modifyitems(config, items):
    if FULL:
        return
    kept = [i for i in items if i.get_closest_marker("short")]
    config.hook.pytest_deselected(items=[i for i in items if i not in kept])
    items[:] = kept


def needs_link(name):
    if name not in lossy_lab.RELAY_LINKS and not lossy_lab.have_namespaces():
        pytest.skip("network namespaces need root")


@pytest.fixture
def pair(request):
    """Two node processes connected over the link the test is parametrised with (`link`)."""
    name = request.node.callspec.params["link"]
    needs_link(name)
    p = lossy_lab.Pair(name)
    request.addfinalizer(p.close)
    return p
