"""An update applied for real and then watched, end to end. The old version
(this build, 0.1.0) runs from a program folder of its own with the stand-in
backend and the stand-in update server; the owner presses «Проверить» on the
command socket; the update is the program linked again with a later version
stamp. The real exe swap replaces the executable and hands over to the
watchdog, the old version exits 0, the watchdog starts the new version and
judges it by health.json, then confirms it or puts the backup back and
starts the previous version, which passes its verdict on the failed one.

The scenarios run side by side, each with its own backend, update server,
folders and link: healthy (confirmed); never connects (the link refuses it:
no_health, then the previous version reaches the server, so the strike is
verified); hangs once its report is on disk (hung); crashes after its
report (exited_on_probation) and before it (exited); and crashes when its
folder is read-only to the watchdog (its own mount namespace), so the restore
fails, the backup copy is started and the watchdog exits 4. The watchdog's timeout is the development
setting's 30 s in place of 180 s. This process is a child subreaper: the
watchdog and the versions it starts become its children when their parents
end, so it reaps the watchdog and checks its exit code.

HALVERN_APP, HALVERN_APP_NEXT (with HALVERN_APP_NEXT_VERSION) and
HALVERN_DEVBACKEND name the programs (CTest sets them);
HALVERN_E2E_UPDATE_HOSTS names the service's two API hosts."""

import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.processes import Program, runs_program_under, signal_process  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import XServer  # noqa: E402
from update_test import HOSTS, Signer, UpdateServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
NEXT = os.environ.get("HALVERN_APP_NEXT")
NEXT_VERSION = os.environ.get("HALVERN_APP_NEXT_VERSION", "0.2.0")
OLD_VERSION = "0.1.0"
PR_SET_CHILD_SUBREAPER = 36
RELEASE_CEILING = 268_435_456  # the most bytes a release may weigh


def wait_for(what, check, timeout, every=0.05):
    """`check()`'s first true answer; a limit that only stops a failing run."""
    return wait(check, timeout, what, every)


def reap(pid, timeout):
    """The exit code of a child of ours (an orphan we inherited included)."""
    def done():
        got, status = os.waitpid(pid, os.WNOHANG)
        return (got == pid) and [os.waitstatus_to_exitcode(status)]
    return wait_for(f"end of pid {pid}", done, timeout)[0]


def kill_and_reap(pid):
    """Ends a process only while it is a child of ours (unreaped, so the id
    is still its own)."""
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def stripped(program, folder, name):
    """The program without its debug sections: the same code, a smaller
    download and copy."""
    out = os.path.join(folder, name)
    subprocess.run(["strip", "--strip-debug", "-o", out, program], check=True)
    os.chmod(out, 0o755)
    return out


class Link:
    """The agents' way to the backend: a relay on loopback. Open, it passes
    bytes both ways; shut, it closes every connection it takes at once, as a
    backend that refuses this version would."""

    def __init__(self, port):
        self.port_behind = port
        self.open = True
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            if not self.open:
                conn.close()
                continue
            try:
                up = socket.create_connection(("127.0.0.1", self.port_behind))
            except OSError:
                conn.close()
                continue
            for a, b in ((conn, up), (up, conn)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        src.close()  # each socket is read by one pump alone

    def close(self):
        self.server.close()


def release_answers(folder, signer, package):
    with open(package, "rb") as f:
        data = f.read()
    shutil.copy(package, os.path.join(folder, "package.exe"))
    comment = f"file:Halvern-{NEXT_VERSION}.exe\tversion:{NEXT_VERSION}"
    entry = {"url": f"https://{HOSTS[0]}/download/Halvern-{NEXT_VERSION}.exe",
             "signature": signer.signature(data, comment), "sha256": hashlib.sha256(data).hexdigest(),
             "size": len(data)}
    manifest = {"version": NEXT_VERSION, "notes": "e2e", "platforms": {"windows-x86_64": entry}}
    return {"/download/latest.json": {"body": json.dumps(manifest)},
            f"/download/Halvern-{NEXT_VERSION}.exe": {"body_file": "package.exe"}}


def ceiling_for(package):
    """The update switch that lets a program heavier than any release may
    weigh (a sanitised build's) through; none for one that passes."""
    size = os.path.getsize(package)
    return {"HALVERN_TEST_UPDATE_CEILING": str(size)} if size > RELEASE_CEILING else {}


class Scenario:
    """One update: its backend, update server, link, program folder and
    agent folders."""

    def __init__(self, name, xenv, signer, old, new):
        self.name = name
        self.folder = tempfile.mkdtemp(prefix=f"halvern-e2e-probation-{name}-")
        self.backend = Backend(ca_dir=self.folder)
        self.server = UpdateServer(self.folder, release_answers(self.folder, signer, new))
        self.link = Link(int(re.search(r":(\d+)", self.backend.agent_url)[1]))
        program = os.path.join(self.folder, "program")
        os.makedirs(program)
        self.exe = os.path.join(program, "halvern_app")
        shutil.copy2(old, self.exe)
        key_file = os.path.join(self.folder, "updater.pub")
        with open(key_file, "w") as f:
            f.write("# the e2e signer's key\n" + signer.key_text + "\n")
        both = os.path.join(self.folder, "both-ca.pem")
        with open(both, "w") as out:
            for ca in (self.backend.ca_file, self.server.ca_file):
                with open(ca) as f:
                    out.write(f.read())
        routes = ",".join(f"{h}:443:127.0.0.1:{self.server.port}" for h in HOSTS)
        self.agent = Agent(self.exe, self.backend, xenv, extra_env={
            "HALVERN_TEST_BACKEND_URL": re.sub(r":\d+", f":{self.link.port}", self.backend.agent_url, count=1),
            "HALVERN_TEST_CA_FILE": both,
            "HALVERN_TEST_UPDATE_KEY": key_file,
            "HALVERN_TEST_UPDATE_CONNECT_TO": routes,
            "HALVERN_TEST_WATCHDOG_TIMEOUT": "30",
            **ceiling_for(new),
        })
        self.updates = os.path.join(self.agent.home, "local", "Halvern", "updates")
        self.logs = os.path.join(self.agent.appdata, "Halvern", "logs")
        self.pids = []  # processes we inherit and end at the close

    def apply(self, handed_over=lambda: None, own_mounts=False):
        """«Проверить» until the old version handed over (then
        `handed_over()`, while the new version cannot have started) and
        exited 0; the watchdog's pid. With `own_mounts` the old version, and
        so every process it starts, runs in a mount namespace of its own."""
        if own_mounts:
            self.agent.program = Program(["unshare", "-m", "--propagation", "private", self.exe], "agent",
                                         env=self.agent.env)
        else:
            self.agent.start()
        self.agent.wait_line(lambda l: "updates: checks scheduled" in l, 60, "the updater's schedule")
        self.agent.call("check_for_updates")
        pid = self.agent.wait_line(lambda l: "update: the watchdog is ready" in l and re.search(r"pid=(\d+)", l),
                                   180, "the watchdog's ready line")
        handed_over()
        code = self.agent.program.proc.wait(timeout=60)
        if code != 0:
            raise AssertionError(f"the old version exited {code}:\n{self.agent.tail()}")
        self.watchdog = int(pid[1])
        self.pids.append(self.watchdog)
        with open(f"/proc/{self.watchdog}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        if args[args.index(b"--timeout") + 1] != b"30":
            raise AssertionError(f"the watchdog did not get the test's timeout: {args}")
        return self.watchdog

    def log(self, prefix):
        text = ""
        for name in sorted(os.listdir(self.logs)) if os.path.isdir(self.logs) else []:
            if name.startswith(prefix):
                with open(os.path.join(self.logs, name), errors="replace") as f:
                    text += f.read()
        return text

    def watchdog_log(self):
        return self.log("halvern-watchdog.")

    def program_log(self):
        return self.log("system")

    def outcome(self, outcome, timeout):
        """The line of the update's outcome for the server (`update_finished`)."""
        return wait_for(f"the outcome {outcome} for the server", lambda: next(
            (l for l in self.program_log().splitlines()
             if "updates: the update's outcome recorded for the server (update_finished)" in l
             and f"outcome={outcome}" in l), None), timeout, every=0.5)

    def state(self):
        try:
            with open(os.path.join(self.updates, "state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def health(self):
        try:
            with open(os.path.join(self.updates, "health.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def reported(self):
        """The new version's pid once its health report is on disk."""
        h = wait_for("the new version's health report",
                     lambda: (h := self.health()) and h.get("version") == NEXT_VERSION and h.get("healthy_at_ms") and h,
                     120)
        self.pids.append(h["pid"])
        return h["pid"]

    def watchdog_ends(self, timeout=240):
        code = reap(self.watchdog, timeout)
        self.pids.remove(self.watchdog)
        log = self.watchdog_log()
        if f"watchdog exiting code={code}" not in log:
            raise AssertionError(f"the watchdog exited {code}, its log says otherwise:\n{log[-3000:]}")
        return code

    def read_only_program_folder(self):
        """The program folder read-only for the watchdog (in its mount
        namespace): a restore there fails."""
        folder = os.path.dirname(self.exe)
        for args in (["mount", "--bind", folder, folder], ["mount", "-o", "remount,bind,ro", folder]):
            subprocess.run(["nsenter", "-t", str(self.watchdog), "-m", "--", *args], check=True)

    def previous_version(self, started="the previous version started"):
        """The previous version the rollback started, and its arguments."""
        line = wait_for("the previous version's start", lambda: next(
            (l for l in self.watchdog_log().splitlines() if started in l), None), 60)
        pid = int(re.search(r"pid=(\d+)", line)[1])
        self.pids.append(pid)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return pid, f.read().split(b"\0")[1:-1]

    def send(self, pid, sig=signal.SIGSEGV):
        """Sends a version of this scenario's program `sig`, while `pid` still
        names it: a pid read from a report or a log names another process of
        the machine once its own has ended."""
        if not signal_process(pid, sig, runs_program_under(os.path.dirname(self.exe))):
            raise AssertionError(f"pid {pid} no longer runs {self.exe}: no {signal.Signals(sig).name} sent")

    def same_bytes(self, path):
        with open(self.exe, "rb") as a, open(path, "rb") as b:
            return a.read() == b.read()

    def close(self):
        for pid in self.pids:
            kill_and_reap(pid)
        for close in (self.agent.close, self.server.stop, self.backend.stop, self.link.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"{self.name}: teardown: {e}")
        shutil.rmtree(self.folder, ignore_errors=True)


class Probation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        cls.bin = tempfile.mkdtemp(prefix="halvern-e2e-probation-bin-")
        cls.old = stripped(APP, cls.bin, "old")
        cls.new = stripped(NEXT, cls.bin, "new")
        cls.x = XServer(size="640x480")
        cls.signer = Signer()

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        shutil.rmtree(cls.bin, ignore_errors=True)

    def rolled_back(self, s, reason):
        """What every rollback leaves: the watchdog's 0, the old bytes back,
        the strike, the previous version told which version failed."""
        self.assertEqual(s.watchdog_ends(), 0)
        self.assertTrue(s.same_bytes(self.old), "the backup is not back at the executable's path")
        _, args = s.previous_version()
        self.assertIn(b"--rolled-back-from", args)
        self.assertEqual(args[args.index(b"--rolled-back-from") + 1], NEXT_VERSION.encode())
        failure = (s.state() or {}).get("failures", {}).get(NEXT_VERSION)
        self.assertIsNotNone(failure, s.watchdog_log()[-3000:])
        self.assertEqual((failure["reason"], failure["strikes"]), (reason, 1))
        self.assertNotIn("attempt", s.state())
        self.assertIn(f"reason={reason}", s.watchdog_log())
        self.assertIn(f"reason={reason}", s.outcome("rolled_back", 60))
        return failure

    def healthy(self, s):
        s.apply()
        pid = s.reported()
        self.assertEqual(s.watchdog_ends(), 0)
        self.assertIn("update confirmed", s.watchdog_log())
        self.assertNotIn("attempt", s.state() or {})
        self.assertTrue(s.same_bytes(self.new))
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1], b"--after-update")
        # The new version records it itself once its heartbeat ends, 150 s
        # after its report.
        self.assertIn("reason=-", s.outcome("confirmed", 240))

    def never_connects(self, s):
        # The link shuts at the hand-over: the old version needed it to apply,
        # the new one starts only once the old one is gone.
        s.apply(handed_over=lambda: setattr(s.link, "open", False))
        # The strike is on disk before the previous version starts: it finds the link open.
        strike = wait_for("the strike", lambda: ((s.state() or {}).get("failures") or {}).get(NEXT_VERSION), 120)
        self.assertTrue(strike["unverified"])
        s.link.open = True
        self.rolled_back(s, "no_health")
        self.assertIsNone(s.health() and s.health().get("healthy_at_ms"))
        # The previous version reached the server: the strike is verified and stands.
        verdict = wait_for("the verdict", lambda: (f := ((s.state() or {}).get("failures") or {}).get(NEXT_VERSION))
                           and f.get("unverified") is False and f, 120)
        self.assertEqual(verdict["strikes"], 1)

    def hangs(self, s):
        s.apply()
        s.send(s.reported(), signal.SIGSTOP)
        self.rolled_back(s, "hung")

    def crashes(self, s):
        s.apply()
        s.send(s.reported())
        self.rolled_back(s, "exited_on_probation")

    def crashes_before_its_report(self, s):
        # Shut out, it cannot report before it is ended.
        s.apply(handed_over=lambda: setattr(s.link, "open", False))
        line = wait_for("the new version's start", lambda: next(
            (l for l in s.watchdog_log().splitlines() if "new version started" in l), None), 60)
        s.send(int(re.search(r"pid=(\d+)", line)[1]))
        wait_for("the strike", lambda: ((s.state() or {}).get("failures") or {}).get(NEXT_VERSION), 120)
        s.link.open = True
        self.assertFalse(self.rolled_back(s, "exited")["unverified"])

    def restore_refused(self, s):
        s.apply(own_mounts=True)
        s.read_only_program_folder()
        s.send(s.reported())
        self.assertEqual(s.watchdog_ends(), 4)
        self.assertIn("the previous version could NOT be put back", s.watchdog_log())
        self.assertTrue(s.same_bytes(self.new), "the read-only executable changed")
        _, args = s.previous_version("the app runs from the backup (last resort)")
        self.assertEqual(args[args.index(b"--rolled-back-from") + 1], NEXT_VERSION.encode())
        failure = s.state()["failures"][NEXT_VERSION]
        self.assertEqual((failure["reason"], failure["strikes"]), ("exited_on_probation", 1))

    def test_side_by_side(self):
        cases = [("healthy", self.healthy), ("never-connects", self.never_connects), ("hangs", self.hangs),
                 ("crashes", self.crashes), ("crashes-early", self.crashes_before_its_report),
                 ("restore-refused", self.restore_refused)]
        failures = []
        scenarios = []
        try:
            # Laid out one after the other: a program copied while another
            # thread starts a process could be held open in that child, and
            # then starting it fails as busy.
            for name, body in cases:
                scenarios.append((Scenario(name, self.x.env, self.signer, self.old, self.new), body))

            def run(s, body):
                try:
                    body(s)
                except BaseException as e:  # noqa: BLE001 - reported below
                    failures.append(f"{s.name}: {e!r}\n{s.agent.tail(30)}\n{s.watchdog_log()[-2000:]}")

            threads = [threading.Thread(target=run, args=c) for c in scenarios]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            for s, _ in scenarios:
                s.close()
        self.assertEqual(failures, [], "\n\n".join(failures))


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_APP_NEXT=NEXT, HALVERN_DEVBACKEND=os.environ.get("HALVERN_DEVBACKEND"))
