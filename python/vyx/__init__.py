"""vyx: networking, storage and coordination for distributed services and software agents."""

from _vyx import *  # noqa: F401,F403
from _vyx import __version__  # noqa: F401
