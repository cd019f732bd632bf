import pytest
from deck_helpers import console


@pytest.fixture
def client():
    c = console()
    yield c
    c.close()
