"""Everything that runs a browser's WebRTC runs in a network namespace of
its own with only lo up: the harness re-runs itself under `unshare -rn`."""

import os
import socket
import subprocess
import sys

_MARK = "HALVERN_E2E_IN_NAMESPACE"


def interfaces():
    return sorted(name for _, name in socket.if_nameindex())


def in_loopback_namespace():
    return interfaces() == ["lo"]


def ensure_loopback_namespace():
    """Returns in a namespace with only lo, up; re-executes the program there
    when it is not in one yet (never returns in the outer process)."""
    if in_loopback_namespace():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.environ.get(_MARK):
        raise SystemExit(f"a fresh network namespace still shows {interfaces()}: refusing to run")
    env = dict(os.environ, **{_MARK: "1"})
    r = subprocess.run(["unshare", "-rn", sys.executable, *sys.argv], env=env)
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


def run_program_tests(**programs):
    """The main of a test file against the real programs: in a namespace with
    only lo and its LAN address, once every named program is given."""
    import unittest

    ensure_loopback_namespace()
    give_lo_a_lan_address()
    missing = [name for name, path in programs.items() if not path]
    if missing:
        raise SystemExit(f"{' and '.join(missing)} name the programs")
    unittest.main(module="__main__", verbosity=2)
