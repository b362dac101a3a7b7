"""A Unix socket's path as the program binds it, whatever its length: an
address holds 107 bytes, and a folder of ordinary length (a TMPDIR, a
checkout's build folder) with a socket's name under it can be longer. A
path that does not fit is reached through a descriptor of its folder
(/proc/self/fd/N/NAME), as the program itself binds it. The run's helper
and the end-to-end harness both connect through this."""

import os
import socket

ADDRESS_BYTES = 107


def connect(sock, path):
    """Connects the AF_UNIX socket `sock` to the socket file at `path`."""
    if len(os.fsencode(path)) <= ADDRESS_BYTES:
        sock.connect(path)
        return
    folder = os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        sock.connect(f"/proc/self/fd/{folder}/{os.path.basename(path)}")
    finally:
        os.close(folder)


def connected(path):
    """A new stream socket connected to `path`."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        connect(sock, path)
    except OSError:
        sock.close()
        raise
    return sock
