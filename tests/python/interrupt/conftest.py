"""The programs these tests run start from tests/support (the connected pair, a stop that waits)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
