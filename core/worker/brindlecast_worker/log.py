"""The worker's log lines: its output goes to the server's worker.log."""

import time


def log(message):
    print(time.strftime("%Y-%m-%dT%H:%M:%S") + " " + message, flush=True)
