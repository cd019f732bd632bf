"""The lossy tier: `make lossy` runs every scenario (VYX_LOSSY_TIER=full); `make test` runs only
those marked `short` (a few scenarios through the impairing relay at 3% loss, which need no root)."""

import os
import sys
import tempfile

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


@pytest.fixture(scope="session", autouse=True)
def stall_watch():
    """The machine's stalls while the tier runs (lossy_lab.StallWatch), for the failures to name."""
    with tempfile.TemporaryDirectory(prefix="vyx-lossy-") as d:
        lossy_lab.watch = lossy_lab.StallWatch(os.path.join(d, "stalls.txt"))
        try:
            yield lossy_lab.watch
        finally:
            lossy_lab.watch.close()
            lossy_lab.watch = None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test whose set-up or body failed says how long the machine stalled meanwhile, and what
    its link did (while the link is still up: this report comes before the teardown)."""
    outcome = yield
    report = outcome.get_result()
    if call.when not in ("setup", "call") or not report.failed:
        return
    lines = [f"the machine stalled {lossy_lab.machine_stalled(call.start, call.stop):.2f} s of the "
             f"{call.stop - call.start:.1f} s of the test's {call.when}"]
    for name in ("pair", "fanout"):
        link = getattr(item, "funcargs", {}).get(name)
        if link is not None:
            lines.append(f"link {link.name}: {link.impairment()}")
    report.sections.append(("lossy tier", "\n".join(lines)))


@pytest.fixture
def pair(request):
    """Two node processes connected over the link the test is parametrised with (`link`)."""
    name = request.node.callspec.params["link"]
    needs_link(name)
    p = lossy_lab.Pair(name)
    request.addfinalizer(p.close)
    return p
