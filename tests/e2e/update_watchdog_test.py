"""The update watchdog as a process: `halvern_app --update-watchdog` run from
a backup copy of the program against scripted new versions (a small script
at the executable's path that writes health.json as told). Each case has its
own folders; the cases run side by side, in a network namespace with only
lo.

HALVERN_APP names the program (CTest sets it)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.netns import run_program_tests  # noqa: E402
from harness.processes import runs_command_with, signal_process  # noqa: E402

APP = os.environ.get("HALVERN_APP")

# A new version: writes its health report after `report_s` (none: never),
# beats every second, then exits with `exit_code` after `exit_s` (none: runs
# on until ended).
NEW_VERSION = """#!/usr/bin/env python3
import json, os, sys, time
cue = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cue.json")))
health = os.path.join(cue["updates"], "health.json")
with open(os.path.join(cue["updates"], "..", "new-version-args"), "w") as f:
    json.dump(sys.argv[1:], f)
start = time.monotonic()
while True:
    t = time.monotonic() - start
    if cue["exit_s"] is not None and t >= cue["exit_s"]:
        sys.exit(cue["exit_code"])
    if cue["report_s"] is not None and t >= cue["report_s"]:
        now = int(time.time() * 1000)
        record = {"version": "1.1.0", "pid": os.getpid(), "healthy_at_ms": now, "beat_at_ms": now, "quit_at_ms": None}
        with open(health + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(health + ".tmp", health)
    time.sleep(0.5)
"""


class Case:
    def __init__(self, name):
        self.home = tempfile.mkdtemp(prefix=f"halvern-watchdog-{name}-")
        self.local = os.path.join(self.home, "local")
        self.updates = os.path.join(self.local, "Halvern", "updates")
        self.backup = os.path.join(self.updates, "previous", "halvern_app")
        self.exe_dir = os.path.join(self.home, "program")
        self.exe = os.path.join(self.exe_dir, "halvern_app")
        os.makedirs(os.path.dirname(self.backup), mode=0o700)
        os.makedirs(self.exe_dir)
        shutil.copy2(APP, self.backup)
        self.runtime = os.path.join(self.home, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.watchdogs = []

    def env(self):
        return dict(os.environ, APPDATA=os.path.join(self.home, "appdata"), LOCALAPPDATA=self.local,
                    XDG_RUNTIME_DIR=self.runtime, HALVERN_SHELL="headless", HALVERN_LOG="debug", NO_COLOR="1",
                    DISPLAY="")

    def new_version(self, report_s=None, exit_s=None, exit_code=0):
        with open(os.path.join(self.exe_dir, "cue.json"), "w") as f:
            json.dump({"updates": self.updates, "report_s": report_s, "exit_s": exit_s, "exit_code": exit_code}, f)
        with open(self.exe, "w") as f:
            f.write(NEW_VERSION)
        os.chmod(self.exe, 0o755)

    def start(self, parent, exe=None, extra=()):
        args = [self.backup, "--update-watchdog", "--exe", exe or self.exe, "--expect", "1.1.0", "--from", "1.0.0",
                "--parent", str(parent), "--timeout", "30", *extra]
        w = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self.watchdogs.append(w)
        return w

    def log(self):
        logs = os.path.join(self.home, "appdata", "Halvern", "logs")
        text = ""
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            if name.startswith("halvern-watchdog."):
                with open(os.path.join(logs, name)) as f:
                    text += f.read()
        return text

    def state(self):
        path = os.path.join(self.updates, "state.json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return json.load(f)

    def end_started_versions(self):
        """The rolled-back version the watchdog started is the real program: end it."""
        for line in self.log().splitlines():
            if "the previous version started" in line or "runs from the backup (last resort)" in line:
                for word in line.split():
                    if word.startswith("pid="):
                        signal_process(int(word[4:]), signal.SIGKILL, runs_command_with(self.home))

    def close(self):
        self.end_started_versions()
        try:
            with open(os.path.join(self.updates, "health.json")) as f:
                signal_process(json.load(f)["pid"], signal.SIGKILL, runs_command_with(self.home))
        except (OSError, ValueError, KeyError):
            pass
        shutil.rmtree(self.home, ignore_errors=True)


def gone_pid():
    p = subprocess.Popen(["/bin/true"])
    p.wait()
    return p.pid


def exiting_line(case, code):
    return f"watchdog exiting code={code}" in case.log()


class Watchdog(unittest.TestCase):
    def run_case(self, case, body):
        try:
            body(case)
        finally:
            for w in case.watchdogs:
                if w.poll() is None:
                    w.kill()
                    w.wait()
                w.stdout.close()
            case.close()

    def test_bad_options_and_the_exe_it_would_restore(self):
        def bad_options(case):
            w = subprocess.run([case.backup, "--update-watchdog", "--exe"], env=case.env(), stdout=subprocess.PIPE,
                               timeout=60)
            self.assertEqual(w.returncode, 2)
            self.assertEqual(w.stdout, b"")
            self.assertTrue(exiting_line(case, 2))

        def own_exe(case):
            w = case.start(gone_pid(), exe=case.backup.replace("/previous/", "/previous/./"))
            out, _ = w.communicate(timeout=60)
            self.assertEqual(w.returncode, 4)
            self.assertEqual(out, b"")
            self.assertIn("runs from the exe it would restore", case.log())

        self.run_case(Case("options"), bad_options)
        self.run_case(Case("own"), own_exe)

    def test_side_by_side_scenarios(self):
        failures = []

        def healthy(case):
            w = case.start(gone_pid())
            self.assertEqual(w.stdout.readline(), b"ready\n")
            # A second watchdog beside it stands down without a ready line.
            second = case.start(gone_pid())
            out, _ = second.communicate(timeout=60)
            self.assertEqual(second.returncode, 3)
            self.assertEqual(out, b"")
            self.assertEqual(w.wait(timeout=150), 0)
            self.assertIn("update confirmed", case.log())
            self.assertTrue(exiting_line(case, 0))
            with open(os.path.join(case.updates, "..", "new-version-args")) as f:
                args = json.load(f)
            self.assertEqual(args[0], "--after-update")
            self.assertEqual(len(args), 2)

        def crashes_after_a_stopped_old_version(case):
            # In a session of its own: a stopped process in a process group
            # that is orphaned is sent SIGHUP by the kernel, and ends by it.
            old = subprocess.Popen(["/bin/sleep", "600"], start_new_session=True)
            old.send_signal(signal.SIGSTOP)
            try:
                w = case.start(old.pid)
                # The ready line comes before the wait for the old version.
                self.assertEqual(w.stdout.readline(), b"ready\n")
                self.assertIsNone(old.poll())
                self.assertEqual(w.wait(timeout=150), 0)
                self.assertEqual(old.wait(timeout=10), -signal.SIGKILL)
            finally:
                if old.poll() is None:
                    old.kill()
            log = case.log()
            self.assertIn("still running after 30 s; ending it", log)
            self.assertIn("reason=exited", log)
            self.assertTrue(exiting_line(case, 0))
            failure = case.state()["failures"]["1.1.0"]
            self.assertEqual((failure["reason"], failure["unverified"], failure["strikes"]), ("exited", False, 1))
            # The backup is back at the executable's path.
            with open(case.exe, "rb") as a, open(case.backup, "rb") as b:
                self.assertEqual(a.read(), b.read())

        def exe_mismatch(case):
            os.makedirs(case.updates, exist_ok=True)
            attempt = {"from": "1.0.0", "to": "1.1.0", "exe": case.exe, "backup": case.backup,
                       "backup_sha256": "0" * 64, "new_sha256": "1" * 64, "started_at_ms": 1}
            with open(os.path.join(case.updates, "state.json"), "w") as f:
                json.dump({"attempt": attempt, "failures": {}}, f)
            w = case.start(gone_pid())
            self.assertEqual(w.wait(timeout=120), 0)
            log = case.log()
            self.assertIn("the backup is not the one recorded", log)
            self.assertIn("the exe is not the update", log)
            self.assertNotIn("new version started", log)
            state = case.state()
            self.assertNotIn("attempt", state)
            self.assertEqual(state["failures"]["1.1.0"]["reason"], "exe_mismatch")

        def launch_failed(case):
            # Nothing at the executable's path: the start fails, the backup goes back there.
            w = case.start(gone_pid())
            self.assertEqual(w.wait(timeout=120), 0)
            self.assertIn("the new version did not start", case.log())
            self.assertEqual(case.state()["failures"]["1.1.0"]["reason"], "launch_failed")

        def runner(name, case, body):
            try:
                self.run_case(case, body)
            except BaseException as e:  # noqa: BLE001 - reported below
                failures.append(f"{name}: {e!r}")

        # Every program is copied and every new version written before the
        # threads start: a file still open for writing in one thread is held
        # open in the child another thread forks at that moment, and then
        # starting it fails as busy ("Text file busy").
        scenarios = [("healthy", dict(report_s=2), healthy),
                     ("crash", dict(exit_s=1, exit_code=1), crashes_after_a_stopped_old_version),
                     ("mismatch", dict(report_s=1), exe_mismatch),
                     ("launch", None, launch_failed)]
        cases = []
        try:
            for name, version, body in scenarios:
                cases.append((name, Case(name), body))
                if version is not None:
                    cases[-1][1].new_version(**version)
        except BaseException:
            for _, case, _ in cases:
                case.close()
            raise
        threads = [threading.Thread(target=runner, args=c) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


if __name__ == "__main__":
    # The rolled-back versions it starts are the real program: only lo.
    run_program_tests(HALVERN_APP=APP)
