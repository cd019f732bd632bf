"""Run by the installed interpreter, outside the source tree: one event through Redis and back."""

import json
import sys

import vyx

url, expected_version = sys.argv[1], sys.argv[2]
assert vyx.__version__ == expected_version, (vyx.__version__, expected_version)
assert "site-packages" in vyx.__file__, vyx.__file__
with vyx.Vyx(num_shards=2, redis_url=url, redis_prefix="py-install") as bus:
    bus.ingest({"hello": "installed"})
    bus.flush()
    page = bus.poll(10)
    assert [json.loads(e.raw) for e in page.events] == [{"hello": "installed"}], page.events
print("round trip ok", vyx.__version__)
