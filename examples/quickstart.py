"""The first program a new vyx user runs: `make demo`."""

import vyx

print(f"vyx {vyx.__version__}")
