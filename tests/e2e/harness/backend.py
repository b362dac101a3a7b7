"""The stand-in backend in live mode: its agent link and its viewer page."""

import os
import re
import tempfile

from .processes import Program


class Backend(Program):
    def __init__(self, binary=None, extra=(), ca_dir=None):
        binary = binary or os.environ["HALVERN_DEVBACKEND"]
        self.ca_file = os.path.join(ca_dir or tempfile.mkdtemp(prefix="halvern-e2e-backend-"), "ca.pem")
        super().__init__([binary, "--live", "--ca-out", self.ca_file, *extra], "devbackend")
        self.agent_url = self.wait_line(lambda l: (m := re.match(r"listening (wss://\S+)", l)) and m[1], what="its address")
        self.viewer_url = self.wait_line(lambda l: (m := re.match(r"viewer (http://\S+)", l)) and m[1], what="its viewer page")
