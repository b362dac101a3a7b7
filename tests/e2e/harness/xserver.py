"""A private X server for the agent's screen, with the test scene on it."""

import os
import subprocess
import time

from .processes import Program


def _free_display():
    n = 140
    while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
        n += 1
    return f":{n}"


class XServer:
    def __init__(self, size="1280x720", scene=None, scene_args=("--log-input",)):
        self.display = _free_display()
        self._xvfb = subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        sock = f"/tmp/.X11-unix/X{self.display[1:]}"
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if self._xvfb.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"Xvfb did not start on {self.display}")
            time.sleep(0.05)
        self.env = dict(os.environ, DISPLAY=self.display)
        self.scene = None
        if scene:
            self.scene = Program([scene, *scene_args], "scene", env=self.env)
            self.scene.wait_event("ready")

    def close(self):
        if self.scene:
            self.scene.stop()
        self._xvfb.terminate()
        try:
            self._xvfb.wait(5)
        except subprocess.TimeoutExpired:
            self._xvfb.kill()
            self._xvfb.wait()
