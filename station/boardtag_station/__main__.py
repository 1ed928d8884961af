"""python3 -m boardtag_station: the same as the boardtag-station command."""

import sys

from .cli import main

sys.exit(main())
