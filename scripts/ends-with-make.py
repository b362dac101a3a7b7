#!/usr/bin/env python3
"""Runs a make recipe's command, and ends it when make is ended.

  exec ends-with-make.py COMMAND [ARG...]      (in a recipe: make is the parent)

Make itself tells its recipe little of its own end. Sent SIGTERM, it
passes SIGTERM on to its children; sent SIGINT or SIGHUP, it passes
nothing on and waits for its children to end, as if they had been sent
the signal too. They have when the signal came from a Ctrl-C to make's
whole process group, but not when it was sent to make alone (`kill -INT`,
or the hang-up that only the session's leader gets when make leads a
terminal's session, as `xterm -e make run` or `ssh -t host make run`
leaves it): the recipe ran on and make waited on it for ever. So this
launcher, make's child in place of the recipe's shell,

- hands SIGTERM, SIGINT and SIGHUP that reach it on to COMMAND;
- hands on the signal make is ending by, seen as make's handler for it
  goes (make sets a fatal signal back to its default as its handler
  starts, and that is the one trace of it outside make);
- sends COMMAND SIGTERM when make has ended without a word;
- is the parent whose death COMMAND is told of (SIGTERM from the kernel),
  however this launcher itself ends.

Its exit status is COMMAND's (a command killed by a signal is reported
killed by it), so make sees the recipe as it would without the launcher.
COMMAND gets the descriptors make gave the recipe, and a signal the recipe
was started with ignored stays ignored; a signal that reaches COMMAND from
its process group too may reach it twice.
"""

import os
import select
import signal
import subprocess
import sys

ENDED_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# How often make's signal handlers are looked at: a signal to make alone
# ends the recipe within this much more than the recipe's own end takes.
LOOK_S = 0.1


def signal_set(status, field):
    """The signals in one mask line of a /proc/PID/status text."""
    for line in status.splitlines():
        if line.startswith(field + ":"):
            mask = int(line.split()[1], 16)
            return {s for s in ENDED_SIGNALS if mask >> (s - 1) & 1}
    return set()


def ending_by(make):
    """The signals make is ending by: those of ENDED_SIGNALS it neither
    catches nor ignores, which make does only from the moment it handles
    one. None once make has ended."""
    try:
        with open(f"/proc/{make}/status") as f:
            status = f.read()
    except OSError:
        return None
    if any(line.split()[1] in ("Z", "X") for line in status.splitlines() if line.startswith("State:")):
        return None
    return set(ENDED_SIGNALS) - signal_set(status, "SigCgt") - signal_set(status, "SigIgn")


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    make = os.getppid()
    passed = set()
    command = None

    def pass_on(sig):
        passed.add(sig)
        if command is None:
            return  # handed on as soon as the command is started
        try:
            os.kill(command.pid, sig)
        except ProcessLookupError:
            pass

    # Caught before the command starts, so a signal in between is not this
    # launcher's death before the command has asked to be told of it.
    for sig in ENDED_SIGNALS:
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, lambda sig, _frame: pass_on(sig))
    try:
        # The kernel tells the command of this launcher's death only once
        # setpriv has asked; a launcher killed before that has left it
        # under another parent, which the command sees and ends at.
        command = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "bash", "-c",
                                    '[ "$PPID" = "$1" ] || exit 143; shift; exec "$@"',
                                    "ends-with-make", str(os.getpid()), *argv], close_fds=False)
    except OSError as e:
        print(f"ends-with-make: {e.strerror}", file=sys.stderr)
        return 127
    for sig in sorted(passed):
        pass_on(sig)
    ended = os.pidfd_open(command.pid)
    try:
        make_ended = os.pidfd_open(make)
    except ProcessLookupError:
        make_ended = None
        pass_on(signal.SIGTERM)
    while make_ended is not None:
        ready = select.select([ended, make_ended], [], [], LOOK_S)[0]
        if ended in ready:
            break
        by = ending_by(make)
        if by is None:
            # Make has ended: what it handed on, if anything, came first.
            os.close(make_ended)
            make_ended = None
            if not passed:
                pass_on(signal.SIGTERM)
            break
        for sig in sorted(by - passed):
            pass_on(sig)
    code = command.wait()
    if code < 0:
        # Reported as the command's own death, as make would see it.
        try:
            signal.signal(-code, signal.SIG_DFL)
        except (OSError, ValueError):  # SIGKILL and SIGSTOP have no handler to reset
            pass
        os.kill(os.getpid(), -code)
        return 128 - code
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
