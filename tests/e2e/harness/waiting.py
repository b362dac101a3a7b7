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
    # `what` names what is waited for ("the desktop entry"), which a "no"
    # before it would not read as English.
    raise AssertionError(f"gave up waiting for {what} after {timeout} s")
