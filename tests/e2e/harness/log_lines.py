"""Reading the programs' log lines."""

import datetime


def line_time(line):
    """The seconds since the epoch of a log line's UTC stamp
    ("2026-12-16T19:14:57.093Z ...")."""
    stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
