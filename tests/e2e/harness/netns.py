"""Everything that runs a browser's WebRTC runs in a network namespace of
its own with only lo up: the harness re-runs itself under `unshare -rn`.
A test of a program that looks at every process of the machine also takes
a process namespace of its own."""

import os
import socket
import subprocess
import sys

_MARK = "HALVERN_E2E_IN_NAMESPACE"


def interfaces():
    return sorted(name for _, name in socket.if_nameindex())


def in_loopback_namespace():
    return interfaces() == ["lo"]


# The tree's own script that covers a folder in a mount namespace, binding
# back what the command runs from.
COVER_FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "scripts", "cover-folder.sh")


def ensure_loopback_namespace(own_processes=False):
    """Returns in a namespace with only lo, up; re-executes the program there
    when it is not in one yet (never returns in the outer process).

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
    ends with the outer process. A test that wants processes of its own
    started from a namespace that has only lo (another test's) still gets
    them."""
    level = "own-processes" if own_processes else "1"
    if in_loopback_namespace() and (not own_processes or os.environ.get(_MARK) == level):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.environ.get(_MARK) == level:
        raise SystemExit(f"a fresh network namespace still shows {interfaces()}: refusing to run")
    env = dict(os.environ, **{_MARK: level})
    command = [sys.executable, *sys.argv]
    if own_processes:
        command = ["--pid", "--fork", "--kill-child", "--mount-proc", "bash", "-c", '"$@"; exit $?', "bash",
                   COVER_FOLDER, "/tmp", "tmpfs", "--", *command]
    r = subprocess.run(["unshare", "-rn", *command], env=env)
    raise SystemExit(r.returncode)


# A private address the namespace's lo also holds, with the default route
# through lo: the agent, which offers no loopback candidate, finds it as the
# PC's own outward address (as a LAN address on a real PC). Datagrams to
# 127.0.0.1 from an unbound socket leave from it too, so that the agent's
# answers to the browser's checks come from the address they were sent to.
# Nothing leaves the namespace: lo is still its only interface.
LAN_ADDRESS = "10.77.0.1"


def give_lo_a_lan_address(address=LAN_ADDRESS):
    if not in_loopback_namespace():
        raise RuntimeError("a LAN address on lo only inside a namespace with only lo")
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
