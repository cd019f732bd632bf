"""The compute exceptions and the wrapper's reading of their messages."""

import _vyx
import pytest
import vyx


def test_migration_error_is_a_daemon_error_with_the_message_as_its_one_argument():
    assert issubclass(_vyx.MigrationError, _vyx.DaemonError)
    e = _vyx.MigrationError("daemon: migration: not-ready")
    assert e.args == ("daemon: migration: not-ready",) and str(e) == e.args[0]
    assert "migration_error_kind" in _vyx.MigrationError.__doc__
    assert _vyx.DaemonError.__doc__.startswith("Base class for compute-runtime errors.")


@pytest.mark.parametrize("message, kind", [
    ("daemon: migration: not-ready", "not-ready"),
    ("daemon: migration: already-migrating: 0x2a", "already-migrating"),
    ("daemon: migration: state-failed: ", "state-failed"),
    ("daemon: migration: state-failed: migration timed out in phase Some(Transfer)", "state-failed"),
    ("daemon: migration: buffer-full: 3 events / 4096 bytes", "buffer-full"),
    ("daemon: migration: wrong-peer: 0x2a: from=0x5 expected=0x6", "wrong-peer"),
    ("daemon: daemon runtime has been shut down", None),
    ("daemon: migration failed: daemon 0x2a not found", None),
    ("something else", None),
])
def test_migration_error_kind(message, kind):
    assert vyx.migration_error_kind(_vyx.MigrationError(message)) == kind
    assert vyx.migration_error_kind(message) == kind
