"""The update road of docs/running.md, run as the page writes it: its
marked bash blocks, in their order, on a machine without a display (no
DISPLAY) and with a home folder of its own: the live stand-in backend and
the agent's folders in a throwaway folder, a minisign key, a signed
package and the stand-in update server, the agent with the update switches
and a recording exe swap, «Проверить» and the status until the hand-over.
The package reaches the swap as it was signed, the agent says goodbye for
the update and exits 0, its files are all in the throwaway folder, and the
home folder stays empty.

BUILD_DIR names the build folder (CTest sets it); the page's
`build/default/` stands for it."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.make_run import ROOT  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR")
PAGE = os.path.join(ROOT, "docs", "running.md")
ROAD_BLOCK = re.compile(r"^<!-- update road -->\n```bash\n(.*?)^```$", re.S | re.M)
# What the test adds after the page's steps: where the road's folder is,
# and the agent's exit once it handed over.
EPILOGUE = 'echo "road: folder $d"\nwait $!\necho "road: the agent ended with $?"\n'


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, dirs, files in os.walk(folder)
                  for f in files + dirs)


class UpdateByHand(unittest.TestCase):
    def test_the_documented_update_road_runs_without_a_display_and_leaves_the_home_alone(self):
        with open(PAGE) as f:
            blocks = ROAD_BLOCK.findall(f.read())
        self.assertGreaterEqual(len(blocks), 4, "the page's update road is not marked")
        script = "".join(b.replace("build/default/", BUILD_DIR.rstrip("/") + "/") for b in blocks) + EPILOGUE
        home = tempfile.mkdtemp(prefix="halvern-e2e-road-home-")
        self.addCleanup(shutil.rmtree, home, True)
        tmp = tempfile.mkdtemp(prefix="halvern-e2e-road-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = dict(os.environ, HOME=home, TMPDIR=tmp)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "APPDATA", "LOCALAPPDATA"):
            env.pop(name, None)
        road = subprocess.Popen(["bash", "-c", script], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True, text=True)
        try:
            out, _ = road.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            os.killpg(road.pid, signal.SIGKILL)
            out, _ = road.communicate()
            self.fail(f"the road did not end within 240 s:\n{out}")
        finally:
            # What the road left running (the two backends) ends with it.
            try:
                os.killpg(road.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        folder = re.search(r"^road: folder (.+)$", out, re.M)
        self.assertTrue(folder, out)
        folder = folder[1]

        def tail(name):
            try:
                with open(os.path.join(folder, name), errors="replace") as f:
                    return f"{name}:\n" + "\n".join(f.read().splitlines()[-30:])
            except OSError:
                return f"{name}: none"

        why = "\n".join([out, tail("agent.log"), tail("backend.log"), tail("updates.log")])
        self.assertIn("handed over: the package as it was signed", out, why)
        self.assertIn("road: the agent ended with 0", out, why)
        self.assertIn('"state":', out, "the status was not shown as it went")
        # What the road prints is what it means: no traceback from a helper,
        # no complaint about a log that is not written yet.
        self.assertNotIn("Traceback", out, why)
        self.assertNotIn("No such file or directory", out, why)
        with open(os.path.join(folder, "backend.log"), errors="replace") as f:
            self.assertRegex(f.read(), r"devbackend: the agent said goodbye.*reason=update")
        self.assertTrue(os.path.commonpath([folder, tmp]) == tmp, folder)
        for kept in ("appdata/Halvern/config.json", "local/Halvern", "swap/swap.json"):
            self.assertTrue(os.path.exists(os.path.join(folder, kept)), (kept, files_under(folder)))
        self.assertEqual(files_under(home), [], "the road wrote into the home folder")


if __name__ == "__main__":
    ensure_loopback_namespace()
    if not BUILD_DIR:
        raise SystemExit("BUILD_DIR names the build folder")
    unittest.main(verbosity=2)
