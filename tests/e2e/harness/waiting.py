"""Waiting on a condition read from outside, with a deadline."""

import time


def wait(pred, timeout, what, every=0.2):
    """`pred`'s first true answer, polled every `every` seconds until `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(every)
    raise AssertionError(f"no {what} within {timeout} s")
