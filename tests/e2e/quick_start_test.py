"""The README's Quick start, as a newcomer follows it: `scripts/run.sh` run
as `make run` runs it with no display, the printed address opened in
headless Chromium started with no loopback or fake-media switch, the code
the run asks for by itself typed into the page, the request allowed in the
agent's window on the run's own display (the PC has no owner: «Кто это?»,
then «Владелец»), and "Start pairing" found in the window where step 3
says it is once a browser is paired; then frames decoded and a key at the
test scene, the owner's pause and resume, a second browser of the same
person allowed with the one command the run prints and named once, a
reload that reconnects by itself, Ctrl-C (an ordinary end, exit 0), and a
second run, headless, that still knows the pairing, whose agent is then
killed mid-session: the run says so and exits non-zero. The run writes
nothing into the home folder it is given.

The test's own namespace stands in for the newcomer's machine: only lo and
one LAN interface that leads nowhere (a browser gathers no candidate at
all on a machine without any network but lo). The run makes the namespace
of its own inside it, as it does on a real machine.

BUILD_DIR names the build folder with halvern_app, halvern-devbackend and
the test scene (CTest sets it)."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import local_socket  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.commands import Commands  # noqa: E402
from harness.make_run import ROOT, MakeRun, files_under, read_lines  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import runs_command_with, signal_process  # noqa: E402
from harness.waiting import wait  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR")


def give_namespace_a_lan():
    """A LAN interface for the machine: a veth pair with an address and the
    default route on it, and nothing beyond it."""
    for cmd in ("ip link add qs0 type veth peer name qs1", "ip addr add 10.66.0.1/24 dev qs0",
                "ip link set qs1 up", "ip link set qs0 up", "ip route add default via 10.66.0.2"):
        subprocess.run(cmd.split(), check=True)


class QuickStart(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="halvern-e2e-quick-start-")
        self.addCleanup(shutil.rmtree, self.data, True)
        # The newcomer's home, empty: whatever the run writes outside its
        # folder would show up here.
        self.home = tempfile.mkdtemp(prefix="halvern-e2e-quick-start-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.browser = Browser(ordinary=True)
        self.addCleanup(self.browser.close)

    def start_run(self, headless=False):
        run = MakeRun(BUILD_DIR, self.data, self.home, headless)
        self.addCleanup(run.interrupt)
        url = run.wait(r"run: open the viewer at (http://127\.0\.0\.1:\d+/)")[1]
        return run, url

    def pair_by_hand(self, page, code):
        """The code typed into the page's field and Pair pressed."""
        page.evaluate("document.getElementById('code').focus(), true")
        page.cdp.call("Input.insertText", {"text": code}, session=page.session)
        page.evaluate("document.getElementById('pair').click(), true")
        self.wait_status(page, "waiting", 30)

    def allow_in_window(self, commands):
        """«Разрешить» pressed in the request window on a PC without an owner:
        «Кто это?» follows, answered «Владелец»."""
        card = "document.querySelector('[data-window=pair-request] [data-step]')"

        def step():
            return commands.evaluate(f"{card} ? {card}.dataset.step : 'none'", "pair-request")

        def press(at_step, button):
            """The first `button` of the card pressed, while it is at `at_step`."""
            return commands.evaluate(
                f"(() => {{ const c = {card}, b = c && c.dataset.step === {json.dumps(at_step)} &&"
                f" c.querySelector({json.dumps(button)});"
                " if (!b || b.getAttribute('aria-disabled') === 'true') return 'held'; b.click(); return 'pressed'; })()",
                "pair-request") == "pressed"

        def owner_taken():
            # A press within 500 ms of the question is taken for the rest of
            # a double click on «Разрешить»: pressed again until it goes.
            if step() != "role":
                return True
            press("role", ".button-secondary")  # «Владелец», the first of the two
            return False

        wait(lambda: step() == "consent", 60, "the request window at its first question")
        wait(lambda: press("consent", ".button-accent"), 30, "«Разрешить» to press")
        wait(lambda: step() == "role", 30, "«Кто это?» after «Разрешить»")
        wait(owner_taken, 30, "«Владелец» taken")

    def wait_status(self, page, kind, timeout=60):
        return page.wait_for(f"viewer.state.status && viewer.state.status.kind === {json.dumps(kind)} && "
                             "viewer.state.status.text", timeout=timeout, every=0.2)

    def click_picture(self, page):
        x, y = page.evaluate("(() => { const r = document.getElementById('screen').getBoundingClientRect();"
                             " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            page.cdp.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
                          session=page.session)

    def press_key(self, page):
        page.evaluate("document.getElementById('screen').focus(), true")
        for kind in ("keyDown", "keyUp"):
            page.cdp.call("Input.dispatchKeyEvent", {"type": kind, "code": "KeyQ", "key": "q"}, session=page.session)

    def scene_key(self, before):
        """Waits for a key event at the test scene after the first `before` lines."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for line in read_lines(os.path.join(self.data, "scene.log"))[before:]:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("event") == "key":
                    return event
            time.sleep(0.1)
        self.fail("no key reached the test scene")

    def report(self, page):
        out = [f"data: {self.data}"]
        try:
            out += ["page statuses:", *[s["text"] for s in page.evaluate("viewer.state.statuses")[-15:]]]
            out += ["page log:", *page.evaluate("viewer.state.log")[-40:]]
        except Exception as e:  # noqa: BLE001 - the report must not hide the failure
            out.append(f"(the page does not answer: {e})")
        for name in ("devbackend.log", "agent.log", "turn.log", "forward.log"):
            out += [f"{name}:", *read_lines(os.path.join(self.data, name))[-25:]]
        return "\n".join(out)

    def test_quick_start(self):
        self.page = None
        try:
            self.quick_start()
        except Exception:
            if self.page:
                print(self.report(self.page), flush=True)
            raise

    def quick_start(self):
        run, url = self.start_run()
        self.assertNotIn("user namespaces are not allowed", run.text())
        # No display: the agent's window is on the run's own X server, which
        # the run says how to watch, and the run asks for the code itself.
        run.wait(r"run: the agent's window is on this run's own display :\d+, which no one sees")
        logs = run.wait(r"run: the agent's logs in (\S+) \(system\.log, and one file a session in sessions/\)")[1]
        self.assertEqual(logs, os.path.join(self.data, "appdata", "Halvern", "logs"))
        agent_log = os.path.join(self.data, "agent.log")
        wait(lambda: any(f"log files: {logs}/system.log (" in l and f"in {logs}/sessions (" in l
                               for l in read_lines(agent_log)), 60, "the agent's log naming its log files")
        # The toasts' desktop entry goes into the run's own data folder.
        wait(lambda: os.path.exists(os.path.join(self.data, "xdg", "data", "applications",
                                                       "com.halvern.agent.desktop")), 60, "the desktop entry")
        page = self.page = self.browser.open(url)
        page.evaluate("viewer.ready")
        self.assertIn("not paired", self.wait_status(page, "not_paired", 10))
        code = run.wait(r"run: pairing code (\d{6}) \(enter it in the viewer page\)", 90)[1]

        # Typed: the field takes the digits only.
        page.evaluate("document.getElementById('code').focus(), true")
        page.cdp.call("Input.insertText", {"text": f"x{code[:3]}-{code[3:]}9"}, session=page.session)
        self.assertEqual(page.evaluate("document.getElementById('code').value"), code)
        page.evaluate("document.getElementById('pair').click(), true")
        self.wait_status(page, "waiting", 30)

        # The owner's own browser, the first person of a PC without an owner:
        # the one printed command makes them its owner, and the window's
        # «Разрешить» asks «Кто это?» first.
        printed = run.wait(r"run: a pairing request; allow it in the window or with: (.*)$")[1]
        self.assertIn('"role":"owner"', printed)
        self.assertNotIn("secondStep", printed)
        commands = Commands(os.path.join(self.data, "runtime", "commands.sock"), timeout=30)
        self.addCleanup(commands.close)
        self.allow_in_window(commands)
        run.wait(r"run: the PC allowed the pairing: the person is its owner")
        page.wait_for("viewer.state.statuses.some(s => s.text === 'paired with the PC as owner')", timeout=30)
        with open(os.path.join(self.data, "devbackend-state.json")) as f:
            self.assertEqual([b["role"] for b in json.load(f)["bindings"]], ["owner"])
        # The browser is the owner's own device: the Access view asks for none.
        wait(lambda: commands.call("get_trusted")["owner_device"] == "ready", 30, "the owner's own device listed")
        self.start_pairing_where_the_readme_says(commands)

        text = self.wait_status(page, "playing", 90)
        self.assertRegex(text, r"playing \d+×\d+")
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 10)", timeout=30)
        # The steps in their order, then the picture's figures.
        kinds = [s["kind"] for s in page.evaluate("viewer.state.statuses")]
        steps = [k for i, k in enumerate(kinds) if k in ("signalling", "ice", "dtls", "playing") and
                 (i == 0 or kinds[i - 1] != k)]
        self.assertEqual(steps[:4], ["signalling", "ice", "dtls", "playing"], kinds)
        page.wait_for("/frames\\/s · \\d+ kbit\\/s · round trip \\d+ ms/.test(viewer.state.status.text)",
                      timeout=15, every=0.5)
        relayed = page.evaluate("viewer.iceReport()")
        self.assertTrue(any("relay" in line for line in relayed), relayed)

        before = len(read_lines(os.path.join(self.data, "scene.log")))
        self.press_key(page)
        self.scene_key(before)

        # A click on the playing picture locks the pointer; its moves go as
        # relative ones until the lock is let go.
        self.click_picture(page)
        page.wait_for("viewer.state.pointerLocked", timeout=10)
        for i in range(5):
            page.cdp.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": 300 + 10 * i, "y": 300},
                          session=page.session)
        page.wait_for("viewer.state.relativeMoves > 0", timeout=10)
        page.evaluate("document.exitPointerLock(), true")
        page.wait_for("!viewer.state.pointerLocked", timeout=10)

        # The whole path goes (the relay stops): the PC ends the session by
        # the network, the page says so and tries again by itself; once the
        # relay is back the picture is too.
        with open(os.path.join(self.data, "turn", "turnserver.pid")) as f:
            relay = int(f.read().split()[0])
        self.assertTrue(signal_process(relay, signal.SIGSTOP, runs_command_with("turnserver")), "the relay has ended")
        try:
            page.wait_for("viewer.state.statuses.some(s => s.text.includes('trying again'))", timeout=90, every=0.5)
        finally:
            signal_process(relay, signal.SIGCONT, runs_command_with("turnserver"))
        back_at = time.monotonic()
        self.wait_status(page, "playing", 90)
        print(f"the picture back {time.monotonic() - back_at:.1f} s after the relay's return", flush=True)

        # The owner's pause, in words; the page asks again by itself, the
        # paused PC's answer says it still is, and once the owner resumes
        # the picture comes back without a press.
        commands.call("kill_switch")
        self.assertIn("paused by the PC's owner", self.wait_status(page, "paused", 30))
        page.wait_for("Object.values(viewer.state.ends).includes('paused_on_pc')", timeout=60, every=0.5)
        commands.call("resume_sessions")
        resumed_at = time.monotonic()
        self.wait_status(page, "playing", 60)
        print(f"the picture back {time.monotonic() - resumed_at:.1f} s after the resume", flush=True)

        # A second browser of the same person: a code asked for with the
        # run's command (which prints it), the one printed command with the
        # owner's second step, and the person named once while both play.
        other_browser = Browser(ordinary=True)
        self.addCleanup(other_browser.close)
        other = other_browser.open(url)
        other.evaluate("viewer.ready")
        asked = subprocess.run(["bash", "-c", f"HALVERN_RUN_DIR={self.data} {ROOT}/scripts/run.sh command request_pairing"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(asked.returncode, 0, asked.stdout + asked.stderr)
        second_code = re.search(r"run: pairing code (\d{6}) ", asked.stdout)[1]
        since = run.mark()
        self.pair_by_hand(other, second_code)
        printed = run.wait(r"run: a pairing request; allow it in the window or with: (.*)$", since=since)[1]
        self.assertIn('"role":"owner","secondStep":true', printed)
        answered = subprocess.run(["bash", "-c", printed], capture_output=True, text=True, timeout=60)
        self.assertEqual(answered.returncode, 0, answered.stdout + answered.stderr)
        self.assertIn("run: the PC allowed the pairing: the person is its owner", answered.stdout)
        self.wait_status(other, "playing", 90)
        wait(lambda: [s["connected"] for s in commands.call("get_status")["sessions"]] == [True, True], 30,
                   "two sessions connected")
        caption = wait(lambda: (t := commands.evaluate("document.querySelector('.hero-caption').title")) and
                             "Test Viewer" in t and t, 30, "the window naming who is in control")
        self.assertNotIn("2", caption)
        tray = [l for l in read_lines(os.path.join(self.data, "agent.log")) if "tray status changed: someone" in l]
        self.assertTrue(tray and all(" viewers=1 " in l for l in tray), tray)
        other_browser.close()

        # An end the owner chose is said in words and not tried again.
        commands.call("end_sessions")
        self.assertIn("owner ended the session", self.wait_status(page, "ended", 30))
        self.assertIsNone(page.evaluate("viewer.state.retryAt"))

        # A reload: the page goes on by itself with its key and pairing.
        self.browser.reload(page)
        page.evaluate("viewer.ready")
        self.wait_status(page, "playing", 90)
        first_frame = page.evaluate("viewer.state.firstFrameAt")
        print(f"page load to the first frame after a reload: {first_frame:.0f} ms", flush=True)

        # A second run while this one runs says so and leaves it alone.
        ca = os.path.join(self.data, "devbackend-ca.pem")
        with open(ca) as f:
            ca_before = f.read()
        second = subprocess.run([os.path.join(ROOT, "scripts", "run.sh")], capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, BUILD_DIR=BUILD_DIR, HALVERN_RUN_DIR=self.data, HEADLESS="1"))
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("another `make run` is running", second.stderr)
        with open(ca) as f:
            self.assertEqual(f.read(), ca_before)
        self.assertTrue(os.path.exists(os.path.join(self.data, "runtime", "commands.sock")))

        # Ctrl-C, then `make run` again, headless: the stand-in pairs this
        # PC's browser already, so it asks for no code, and the page's
        # pairing holds.
        commands.close()
        self.assertEqual(run.interrupt(), 0, run.text())
        self.assertIn("run: the agent ended (exit code 0)", run.text())
        self.assertEqual(os.listdir(os.path.join(self.data, "runtime")), [], "sockets left behind")
        run, _ = self.start_run(headless=True)
        run.wait(r"run: the stand-in backend pairs a browser with this PC already; it connects by itself\. "
                 r"A code for another browser: .*run\.sh command request_pairing$", 90)
        self.wait_status(page, "playing", 120)
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 10)", timeout=30)
        self.assertNotIn("run: pairing code", run.text())

        # The agent killed mid-session: the run ends, says how the agent
        # ended, and exits as a program killed by that signal does.
        agent = self.agent_pid()
        self.assertTrue(signal_process(agent, signal.SIGKILL, runs_command_with("halvern_app")), "the agent has ended")
        code = run.ended()
        print(f"the run after kill -9 of the agent: exit {code}\n" +
              "\n".join(run.text().splitlines()[-4:]), flush=True)
        self.assertIn("run: the agent was ended by signal 9 (SIGKILL): it did not end normally", run.text())
        self.assertEqual(code, 128 + signal.SIGKILL, run.text())
        self.assertEqual(os.listdir(os.path.join(self.data, "runtime")), [], "sockets left behind")
        self.assertEqual(files_under(self.home), [], "the run wrote into the home folder")

    def start_pairing_where_the_readme_says(self, commands):
        """Where step 3 finds "Start pairing" once a browser is paired: the
        "Start with Windows?" card first stands in place of the main view's
        rows; answered, they are back, and Access has "Start pairing" at its
        bottom. Then back to the main view."""
        zone = "document.querySelector('[data-zone]') ? document.querySelector('[data-zone]').dataset.zone : 'none'"
        wait(lambda: commands.evaluate(zone) == "autostart", 30,
             "the «Start with Windows?» card after the first pairing")
        commands.evaluate("document.querySelector('.autostart-card .button-pair button').click(), true")
        wait(lambda: commands.evaluate(zone) == "card", 30, "the main view's rows once the card is answered")
        commands.evaluate("document.querySelector('[data-row=access] .home-row-button').click(), true")
        wait(lambda: commands.evaluate("document.querySelector('.access-bottom button') !== null") == "true", 30,
             "«Start pairing» at the bottom of Access")
        commands.evaluate("document.querySelector('.subview-header button').click(), true")
        wait(lambda: commands.evaluate(zone) == "card", 30, "the main view again")

    def agent_pid(self):
        """The run's agent: the process that listens on its command socket."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            local_socket.connect(s, os.path.join(self.data, "runtime", "commands.sock"))
            pid = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[0]
        self.assertEqual(os.path.basename(os.readlink(f"/proc/{pid}/exe")), "halvern_app")
        return pid

if __name__ == "__main__":
    ensure_loopback_namespace()
    give_namespace_a_lan()
    if not BUILD_DIR:
        raise SystemExit("BUILD_DIR names the build folder")
    unittest.main(verbosity=2)
