"""vyx: networking, storage and coordination for distributed services and software agents.

The package re-exports the extension module `_vyx`: every class, exception, function and
constant it registers (listed in `__all__`, in registration order)."""

import _vyx
from _vyx import *  # noqa: F401,F403
from _vyx import __version__  # noqa: F401

__all__ = list(_vyx.__all__)

from vyx._compute import migration_error_kind  # noqa: E402

__all__.append("migration_error_kind")
