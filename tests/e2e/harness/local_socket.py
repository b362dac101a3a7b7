"""The tree's one way to reach a Unix socket by a path of any length
(scripts/local_socket.py), for the harness: `connect(sock, path)` and
`connected(path)`."""

import importlib.util
import os

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                     "scripts", "local_socket.py")
_spec = importlib.util.spec_from_file_location("halvern_local_socket", _PATH)
_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_module)

connect = _module.connect
connected = _module.connected
