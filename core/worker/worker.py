"""Starts the brindlecast worker, the package beside this file (brindlecast_worker/server.py)."""

import sys

from brindlecast_worker.server import main

if __name__ == "__main__":
    sys.exit(main())
