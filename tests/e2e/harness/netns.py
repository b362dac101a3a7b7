"""Everything that runs a browser's WebRTC runs in a network namespace of
its own with only lo up: the harness re-runs itself under `unshare -rn`.
A test of a program that looks at every process of the machine also takes
a process namespace of its own."""

import os
import re
import socket
import subprocess
import sys

_MARK = "HALVERN_E2E_IN_NAMESPACE"
# The mark a re-run program was started with, taken out of the environment
# as the harness is imported, before any environment is copied for a
# program the test starts: that one must take a namespace of its own.
_MARK_GIVEN = os.environ.pop(_MARK, "")


def interfaces():
    return sorted(name for _, name in socket.if_nameindex())


def in_loopback_namespace():
    return interfaces() == ["lo"]


# The tree's own script that covers a folder in a mount namespace, binding
# back what the command runs from.
COVER_FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "scripts", "cover-folder.sh")


def _network_namespace():
    """This process's network namespace, as the kernel names it."""
    return os.readlink("/proc/self/ns/net")


# Set once this process is the program re-run in a namespace of its own.
_entered = None


def ensure_loopback_namespace(own_processes=False):
    """Returns in a network namespace of this program's own, which holds
    only lo, up; re-executes the program there first (never returns in the
    outer process). Whatever namespace the program starts in (the machine's,
    or one that holds only lo already, such as another test's or a CI
    step's), it gets a fresh one: what a test sets up there (an address and
    routes on lo, a veth pair) goes with it and never changes the network
    it was started in.

    The re-run program is told that it is the re-run by a mark that names
    the namespace it came from, and takes the mark out of its environment
    as it imports the harness, so that a program it starts in turn takes a
    namespace of its own too.

    With `own_processes` the program also gets process ids and a /proc of
    its own, so that a program under test that looks through every process
    (the game helper finds its game by name) sees this test's alone: a game
    of another test or run on the same machine is a process it cannot read,
    which it takes for maybe the game and waits on. Such a namespace has its
    own /tmp too: an X server takes a display number whose lock file names
    a pid it cannot see for a stale one, and would take another test's
    display. What the test runs from stays where it was: each folder of the
    outer /tmp that holds the tree, the working folder, the interpreter or
    a path the environment names (a checkout or build under /tmp) is bound
    back into the new one. bash is the namespace's first process because it
    reaps the orphans a test leaves (a launcher's game), which would
    otherwise stay as processes named like the game; the whole namespace
    ends with the outer process."""
    global _entered
    level = "own-processes" if own_processes else "network"
    if _entered is None:
        mark = _MARK_GIVEN
        came_from = mark.partition(" ")[2]
        if mark.startswith(level + " ") and re.fullmatch(r"net:\[\d+\]", came_from) \
                and came_from != _network_namespace():
            if not in_loopback_namespace():
                raise SystemExit(f"a fresh network namespace still shows {interfaces()}: refusing to run")
            _entered = level
        elif mark:
            raise SystemExit(f"{_MARK} is set ({mark!r}) in a program that did not take the namespace it names: "
                             "refusing to run")
    if _entered == level or (_entered and not own_processes):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if _entered:
        raise RuntimeError("processes of its own are asked for after the namespace was entered without them")
    env = dict(os.environ, **{_MARK: f"{level} {_network_namespace()}"})
    command = [sys.executable, *sys.argv]
    if own_processes:
        command = ["--pid", "--fork", "--kill-child", "--mount-proc", "bash", "-c", '"$@"; exit $?', "bash",
                   COVER_FOLDER, "/tmp", "tmpfs", "--", *command]
    r = subprocess.run(["unshare", "-rn", *command], env=env)
    raise SystemExit(r.returncode)


def in_own_namespace():
    """Whether this program runs in the network namespace it took."""
    return _entered is not None


# A private address the namespace's lo also holds, with the default route
# through lo: the agent, which offers no loopback candidate, finds it as the
# PC's own outward address (as a LAN address on a real PC). Datagrams to
# 127.0.0.1 from an unbound socket leave from it too, so that the agent's
# answers to the browser's checks come from the address they were sent to.
# Nothing leaves the namespace: lo is still its only interface.
LAN_ADDRESS = "10.77.0.1"


def give_lo_a_lan_address(address=LAN_ADDRESS):
    if not in_own_namespace() or not in_loopback_namespace():
        raise RuntimeError("a LAN address on lo only inside a namespace of the program's own, with only lo")
    have = subprocess.run(["ip", "-o", "-4", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout
    if f" {address}/" not in have:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
        subprocess.run(["ip", "route", "add", "default", "dev", "lo", "src", address], check=True)
        for net in ("127.0.0.0/8", "127.0.0.1"):
            subprocess.run(["ip", "route", "change", "local", net, "dev", "lo", "table", "local", "proto", "kernel",
                            "scope", "host", "src", address], check=True)
    return address


def run_program_tests(own_processes=False, **programs):
    """The main of a test file against the real programs: in a namespace with
    only lo and its LAN address (and with `own_processes`, processes of its
    own), once every named program is given."""
    import unittest

    ensure_loopback_namespace(own_processes)
    give_lo_a_lan_address()
    missing = [name for name, path in programs.items() if not path]
    if missing:
        raise SystemExit(f"{' and '.join(missing)} name the programs")
    unittest.main(module="__main__", verbosity=2)
