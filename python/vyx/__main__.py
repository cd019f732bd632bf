"""`python3 -m vyx ...`: the `vyx` command line (vyx.cli)."""

import sys

from vyx.cli import main

sys.exit(main())
