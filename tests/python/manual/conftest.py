"""Fixtures of the manual's examples: the bus tests' private redis-server, for the example that
writes to Redis."""

import importlib.util
import os
import shutil

import pytest

_spec = importlib.util.spec_from_file_location(
    "bus_fixtures", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bus", "conftest.py"))
_bus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_bus)


@pytest.fixture
def redis():
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    server = _bus.RedisServer()
    yield server
    server.stop()
