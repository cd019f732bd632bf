"""The install tests use the bus tests' private redis-server."""

import importlib.util
from pathlib import Path

_spec = importlib.util.spec_from_file_location(
    "vyx_bus_fixtures", Path(__file__).resolve().parent.parent / "bus" / "conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
redis = _fixtures.redis
