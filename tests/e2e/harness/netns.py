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
