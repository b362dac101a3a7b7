"""coturn as the viewer's TURN server on 127.0.0.1, relaying from the
namespace's LAN address: the browser offers loopback candidates only, which
an ICE agent does not pair with the PC's LAN address, so the viewer reaches
the PC through its relay (as a viewer behind a strict NAT would)."""

import secrets
import socket

from .processes import Program


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Turn(Program):
    def __init__(self, relay_ip, folder, realm="halvern.test"):
        self.port = _free_port()
        self.username = "viewer"
        self.credential = secrets.token_hex(8)
        super().__init__(
            [
                "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log",
                "--listening-ip=127.0.0.1", f"--listening-port={self.port}", f"--relay-ip={relay_ip}",
                "--min-port=49152", "--max-port=65535", "--lt-cred-mech", f"--realm={realm}",
                f"--user={self.username}:{self.credential}", "--allow-loopback-peers", "--no-multicast-peers",
                f"--pidfile={folder}/turnserver.pid", f"--db={folder}/turndb",
            ],
            "turn",
        )
        self.wait_line(lambda l: "Total General servers" in l, 10, "its listener")

    def ice_server(self):
        """The server as an RTCIceServer."""
        return {"urls": f"turn:127.0.0.1:{self.port}?transport=udp", "username": self.username,
                "credential": self.credential}
