#!/usr/bin/env python3
"""The ports `make run` opens on this machine's loopback, for a run whose
programs live in a network namespace of their own (scripts/run.sh).

  run-ports.py bind VAR=PORT … -- COMMAND …
      takes each port on 127.0.0.1 (a port in use: one line naming it and
      the variable that changes it, exit 1), then runs COMMAND with the
      listening sockets open, their descriptors in HALVERN_RUN_PORT_FDS
      (comma-separated, in the order given)
  run-ports.py free VAR=PORT …
      the same look, before anything is built: exit 0 when each port can
      be taken now, and lets them go
  run-ports.py forward FD=PORT …
      inside the namespace: every connection accepted on the inherited
      socket FD is joined to 127.0.0.1:PORT there, until SIGTERM or SIGINT

The listening sockets were made outside, so they stay on the machine's
127.0.0.1 while this process sits in the namespace: nothing listens on any
other address.
"""

import asyncio
import errno
import os
import signal
import socket
import sys


def take(specs):
    """The listening sockets of the ports, in order; exits with one line for
    the first one that cannot be taken."""
    held = []
    for spec in specs:
        var, _, port = spec.partition("=")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", int(port)))
            s.listen(128)
        except OSError as e:
            why = "in use" if e.errno == errno.EADDRINUSE else e.strerror
            print(f"run: port {port} on 127.0.0.1 is {why}; set {var} to another port", file=sys.stderr)
            sys.exit(1)
        held.append(s)
    return held


def bind(specs, command):
    held = take(specs)  # a socket object closes its descriptor when it goes
    for s in held:
        os.set_inheritable(s.fileno(), True)
    os.environ["HALVERN_RUN_PORT_FDS"] = ",".join(str(s.fileno()) for s in held)
    # Python ignores SIGPIPE for itself, and an ignored signal stays ignored
    # across exec: the command starts with it at its default, as any program
    # is started, and decides for itself.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.execvp(command[0], command)


async def pipe(reader, writer):
    try:
        while chunk := await reader.read(65536):
            writer.write(chunk)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def forward(pairs):
    async def joined(port, client_reader, client_writer):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, writer), pipe(reader, client_writer))

    servers = []
    for fd, port in pairs:
        listener = socket.socket(fileno=fd)
        servers.append(await asyncio.start_server(lambda r, w, p=port: joined(p, r, w), sock=listener))
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in servers:
        s.close()


def main(argv):
    if len(argv) >= 2 and argv[0] == "bind" and "--" in argv:
        at = argv.index("--")
        return bind(argv[1:at], argv[at + 1:])
    if len(argv) >= 2 and argv[0] == "free":
        for s in take(argv[1:]):
            s.close()
        return 0
    if len(argv) >= 2 and argv[0] == "forward":
        pairs = [tuple(int(x) for x in spec.split("=")) for spec in argv[1:]]
        asyncio.run(forward(pairs))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
