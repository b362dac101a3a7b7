"""What the end-to-end benches share: where the build's programs are, the
test harness on the import path, and an end for every part of a session
even when the end of one of them fails."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build", "default"))
APP = os.path.join(BUILD, "app", "src", "halvern_app")
DEVBACKEND = os.path.join(BUILD, "tools", "devbackend", "halvern-devbackend")
SCENE = os.path.join(BUILD, "tests", "e2e", "halvern_e2e_scene")


def end_all(closers, folder):
    """Calls each closer given (None for a part never made), then removes the
    session's folder."""
    for close in closers:
        if close:
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}", file=sys.stderr)
    shutil.rmtree(folder, ignore_errors=True)
