import pytest

from scripted_aggregator import ScriptedAggregator


@pytest.fixture
def agg():
    with ScriptedAggregator() as a:
        yield a
