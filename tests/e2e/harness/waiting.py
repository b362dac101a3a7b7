"""Waiting on a condition read from outside, with a deadline."""

import time


def wait(pred, timeout, what):
    """`pred`'s first true answer, polled until `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError(f"no {what} within {timeout} s")
