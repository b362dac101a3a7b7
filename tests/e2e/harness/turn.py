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
    """With `shared_secret` the relay takes the credentials the stand-in
    backend hands out with its sessions (`backend_args`) in place of its one
    user of its own."""

    def __init__(self, relay_ip, folder, realm="halvern.test", shared_secret=False):
        self.port = _free_port()
        self.username = "viewer"
        self.credential = secrets.token_hex(8)
        self.secret_file = None
        if shared_secret:
            secret = secrets.token_hex(16)
            self.secret_file = f"{folder}/turn-secret"
            with open(self.secret_file, "w") as f:
                f.write(secret)
            auth = ["--use-auth-secret", f"--static-auth-secret={secret}"]
        else:
            auth = ["--lt-cred-mech", f"--user={self.username}:{self.credential}"]
        super().__init__(
            [
                "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log",
                "--listening-ip=127.0.0.1", f"--listening-port={self.port}", f"--relay-ip={relay_ip}",
                "--min-port=49152", "--max-port=65535", *auth, f"--realm={realm}",
                "--allow-loopback-peers", "--no-multicast-peers",
                f"--pidfile={folder}/turnserver.pid", f"--db={folder}/turndb",
            ],
            "turn",
        )
        self.wait_line(lambda l: "Total General servers" in l, 10, "its listener")

    def backend_args(self):
        """What the stand-in backend is started with to hand this relay out."""
        return ["--turn-url", f"turn:127.0.0.1:{self.port}?transport=udp", "--turn-secret-file", self.secret_file]

    def ice_server(self):
        """The server as an RTCIceServer."""
        return {"urls": f"turn:127.0.0.1:{self.port}?transport=udp", "username": self.username,
                "credential": self.credential}
