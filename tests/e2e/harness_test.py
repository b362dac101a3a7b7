"""The end-to-end harness itself: in a namespace with only lo, headless
Chromium is driven over DevTools, gathers 127.0.0.1, and decodes H.264 that
a second connection in the same page sends it. Everything the agent's
scenarios stand on."""

import contextlib
import io
import json
import os
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import types
import unittest
import uuid

sys.path.insert(0, __file__.rsplit("/", 1)[0])

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_ONE_TEST = os.path.join(ROOT, "tests", "run-one-test.py")

from harness.browser import Browser  # noqa: E402
from harness.http import PageServer  # noqa: E402
from harness.netns import COVER_FOLDER, ensure_loopback_namespace, interfaces  # noqa: E402
from harness.processes import (Program, command_line, has_env, near, parent_of, processes_with_env,  # noqa: E402
                               signal_process)
from harness.waiting import wait  # noqa: E402
from harness.xserver import Openbox, StopsWhenTheXServerDies, XServer, xprop  # noqa: E402

LOOPBACK_PAGE = b"""<!doctype html><meta charset="utf-8"><title>loopback</title>
<video id="v" autoplay muted playsinline></video>
<script>
window.run = async () => {
  const media = await navigator.mediaDevices.getUserMedia({video: {width: 640, height: 360}});
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  window.pcs = [a, b];
  window.candidates = [];
  a.onicecandidate = e => { if (e.candidate) { candidates.push(e.candidate.candidate); b.addIceCandidate(e.candidate); } };
  b.onicecandidate = e => { if (e.candidate) a.addIceCandidate(e.candidate); };
  b.ontrack = e => { document.getElementById('v').srcObject = e.streams[0]; };
  const t = a.addTransceiver(media.getVideoTracks()[0], {direction: 'sendonly', streams: [media]});
  const h264 = RTCRtpSender.getCapabilities('video').codecs.filter(c => c.mimeType === 'video/H264');
  t.setCodecPreferences(h264);
  await a.setLocalDescription();
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription();
  await a.setRemoteDescription(b.localDescription);
  return true;
};
window.inbound = async () => {
  const stats = await pcs[1].getStats();
  let out = null;
  stats.forEach(s => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      const codec = stats.get(s.codecId);
      out = {framesDecoded: s.framesDecoded || 0, codec: codec ? codec.mimeType : null};
    }
  });
  return out;
};
</script>"""


class Harness(unittest.TestCase):
    def test_the_namespace_has_only_loopback(self):
        self.assertEqual(interfaces(), ["lo"])

    def test_a_program_started_where_only_lo_exists_leaves_that_network_as_it_was(self):
        # This test runs in a namespace that holds only lo: a test program
        # started here (as from a CI step's such namespace) takes one of its
        # own all the same, so the LAN address, routes and interfaces it
        # sets up are never this namespace's.
        def network():
            return "\n".join(subprocess.run(["ip", *args], capture_output=True, text=True, check=True).stdout
                             for args in (["-d", "link", "show"], ["-d", "addr", "show"],
                                          ["route", "show", "table", "all"], ["-6", "route", "show", "table", "all"]))

        with tempfile.TemporaryDirectory(prefix="halvern-e2e-netns-") as scratch:
            probe = os.path.join(scratch, "probe.py")
            with open(probe, "w") as f:
                f.write(NETWORK_PROBE.replace("HARNESS_PARENT", repr(os.path.dirname(os.path.abspath(__file__)))))
            for case, own_processes in [("a program on the network alone", False),
                                        ("a program with processes of its own", True)]:
                with self.subTest(case):
                    before = network()
                    r = subprocess.run([sys.executable, "-B", probe, str(own_processes)], capture_output=True,
                                       text=True, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("inside: ['lo', 'probe0', 'probe1'] with 10.77.0.1", r.stdout)
                    self.assertEqual(network(), before)
            with self.subTest("a mark of a namespace the program did not take is refused"):
                r = subprocess.run([sys.executable, "-B", probe, "False"], capture_output=True, text=True,
                                   timeout=120, env=dict(os.environ, HALVERN_E2E_IN_NAMESPACE="network "))
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("did not take the namespace it names: refusing to run", r.stderr)
                self.assertNotIn("inside:", r.stdout)

    def test_chromium_decodes_h264_over_loopback(self):
        server = PageServer({"/loopback.html": ("text/html", LOOPBACK_PAGE)})
        browser = Browser()
        try:
            page = browser.open(server.url("/loopback.html"))
            self.assertTrue(page.evaluate("run()"))
            try:
                first = page.wait_for("inbound().then(s => s && s.framesDecoded > 0 ? s : null)", timeout=15)
                later = page.wait_for(
                    f"inbound().then(s => s && s.framesDecoded >= {first['framesDecoded'] + 10} ? s : null)",
                    timeout=10,
                )
            except Exception:
                print(json.dumps(page.evaluate("inbound()")), page.console(), browser.log_tail(), sep="\n")
                raise
            self.assertEqual(later["codec"], "video/H264")
            self.assertTrue(all(" 127.0.0.1 " in c for c in page.evaluate("candidates")))
        finally:
            browser.close()
            server.close()

    def test_a_browser_and_a_deep_socket_start_under_a_temporary_folder_of_a_hundred_bytes(self):
        # A user's TMPDIR may be long: an entry given one of 100 bytes
        # still starts Chromium (its singleton socket lies under the test's
        # TMPDIR) and binds a socket as deep below it as any of the suite's
        # (a run's session bus), by its plain path.
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-long-") as scratch:
            given = scratch
            while len(given) < 100:
                given = os.path.join(given, "d" * min(20, 99 - len(given)))
            os.makedirs(given)
            self.assertEqual(len(os.fsencode(given)), 100)
            probe = os.path.join(scratch, "probe.py")
            with open(probe, "w") as f:
                f.write(LONG_TMPDIR_PROBE.replace("HARNESS_PARENT", repr(os.path.dirname(os.path.abspath(__file__)))))
            r = subprocess.run([sys.executable, "-B", RUN_ONE_TEST, "long", "--", sys.executable, "-B", probe],
                               env=dict(os.environ, TMPDIR=given), capture_output=True, text=True, timeout=180)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Chromium ran and the session bus's socket was bound", r.stdout)
            self.assertEqual(os.listdir(given), [])

    def test_x_servers_started_at_once_are_each_their_own(self):
        # Test files start their servers at the same moment: each must get
        # a server of its own (its own size on its own display), none may
        # go on with another's.
        sizes = [f"{320 + 16 * i}x{200 + 8 * i}" for i in range(4)]
        servers = [None] * len(sizes)
        go = threading.Barrier(len(sizes))

        def start(i):
            go.wait()
            servers[i] = XServer(size=sizes[i])

        threads = [threading.Thread(target=start, args=(i,)) for i in range(len(sizes))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        try:
            self.assertEqual(len({x.display for x in servers if x}), len(sizes), [x and x.display for x in servers])
            for size, x in zip(sizes, servers):
                info = subprocess.run(["xdpyinfo", "-display", x.display], capture_output=True, text=True, check=True)
                self.assertIn(f"dimensions:    {size} pixels", info.stdout, x.display)
                self.assertIsNone(x.ended_by_itself())
        finally:
            for x in servers:
                if x:
                    x.close()

    def test_a_window_manager_manages_every_fresh_server_many_times_in_a_row(self):
        # The readiness probe is a fresh server's only client before the
        # window manager: when it leaves, a server that resets takes its
        # display away for a moment, and openbox, which opens the display
        # once, ends unable to open it. A reset also clears the root
        # window's properties: a mark set by a client that left before the
        # window manager came is still there after it, on every server.
        for i in range(12):
            with self.subTest(round=i), tempfile.TemporaryDirectory() as folder:
                x = XServer(size="320x200", folder=folder)
                try:
                    xprop(x, "-root", "-f", "_HALVERN_MARK", "8s", "-set", "_HALVERN_MARK", f"round {i}")
                    wm = Openbox(x, folder)
                    try:
                        self.assertIsNone(wm.proc.poll(), "openbox ended")
                        self.assertIn(f'"round {i}"', xprop(x, "-root", "_HALVERN_MARK"),
                                      "the server reset once its last client left")
                    finally:
                        wm.stop()
                    self.assertIsNone(x.ended_by_itself())
                finally:
                    x.close()

    def test_the_first_client_of_a_server_is_the_tests(self):
        # The harness makes no connection of its own: one would take the
        # server's first client slot and shift the ids of the windows after
        # it (the scene's window would then get ids the agent's own windows
        # can have in its headless shell).
        x = XServer(size="64x64")
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.connect(f"\0/tmp/.X11-unix/X{x.display[1:]}")
                c.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
                reply = b""
                while len(reply) < 16:
                    reply += c.recv(16 - len(reply))
            self.assertEqual(reply[0], 1, "the server refused the connection")
            self.assertEqual(hex(struct.unpack_from("<I", reply, 12)[0]), hex(0x200000))
        finally:
            x.close()

    def test_a_quiet_wait_leaves_only_what_comes_after_it(self):
        # Events of an earlier scenario are out before the program falls
        # quiet; the wait after the quiet one finds the event it asked for
        # (a press at its own place), not an older one of the same kind.
        with tempfile.TemporaryDirectory() as folder:
            printed, go = os.path.join(folder, "printed"), os.path.join(folder, "go")
            script = (f"""echo '{{"event":"button","down":true,"x":640}}'; echo '{{"event":"key","down":true}}'; """
                      f"""touch {printed}; while [ ! -e {go} ]; do sleep 0.05; done; """
                      f"""echo '{{"event":"button","down":true,"x":319}}'; echo '{{"event":"button","down":true,"x":640}}'""")
            p = Program(["sh", "-c", script], "scene")
            try:
                wait(lambda: os.path.exists(printed), 30, "the first lines printed", every=0.05)
                taken = p.wait_quiet(2, 60)
                self.assertEqual([json.loads(l)["event"] for l in taken], ["button", "key"])
                open(go, "w").close()
                self.assertEqual(p.wait_event("button", 30, down=True, x=near(640))["x"], 640)
                self.assertEqual(p.lines[-2:], ['{"event":"button","down":true,"x":319}',
                                                '{"event":"button","down":true,"x":640}'])
            finally:
                p.stop()
        chatty = Program(["sh", "-c", "while :; do echo x; sleep 0.05; done"], "chatty")
        try:
            with self.assertRaises(TimeoutError):
                chatty.wait_quiet(1, 3)
        finally:
            chatty.stop()

    def test_an_x_server_that_dies_names_its_cause_and_stops_the_file(self):
        # A file of three cases whose X server is killed during the second:
        # that case fails with the server's status, the third is not run;
        # the first, before it, passes. The words of that planted death go
        # to a stream of the case's own: in this test's output they would
        # read as a real server's crash, the SIGSEGV "sent by" this test.
        ran = []

        class Cases(StopsWhenTheXServerDies, unittest.TestCase):
            def test_1_before(self):
                ran.append("before")

            def test_2_during(self):
                ran.append("during")
                self.x.send(signal.SIGSEGV)
                self.x._watcher.join(60)

            def test_3_after(self):
                ran.append("after")

        with tempfile.TemporaryDirectory() as folder:
            Cases.x = XServer(size="64x64", folder=folder)
            said = io.StringIO()
            try:
                with contextlib.redirect_stderr(said):
                    result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(
                        unittest.defaultTestLoader.loadTestsFromTestCase(Cases))
            finally:
                Cases.x.close()
            self.assertEqual(ran, ["before", "during"])
            self.assertIn(f"the X server {Cases.x.display} ended by itself", said.getvalue())
            self.assertIn("the cases after it are not run", said.getvalue())
            self.assertEqual([case.id().rsplit(".", 1)[-1] for case, _ in result.errors], ["test_2_during"])
            why = result.errors[0][1]
            self.assertIn(f"the X server {Cases.x.display} ended by itself", why)
            # Xvfb catches the signal, says so and aborts.
            self.assertIn("killed by signal", why)
            self.assertIn("Caught signal 11", why)
            self.assertTrue(os.path.exists(os.path.join(folder, f"xvfb-{Cases.x.display}.log")))

    def test_a_test_with_processes_of_its_own_runs_from_a_tree_under_tmp(self):
        # A fresh clone under /tmp: the namespace's new /tmp must not hide
        # the test file, its harness, a program the environment names or the
        # working folder, while what else lies in the outer /tmp stays out
        # and an X server still starts there. The probe runs as the suite's
        # check runs the tests, its home (the tests' own, in the tree's build)
        # covered: what is mounted in the tree comes back with it.
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-tree-", dir="/tmp") as tree, \
                tempfile.TemporaryDirectory(prefix="halvern-e2e-build-", dir="/tmp") as build, \
                tempfile.NamedTemporaryFile(prefix="halvern-e2e-outer-", dir="/tmp") as outer:
            here = os.path.join(tree, "tests", "e2e")
            shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"),
                            os.path.join(here, "harness"), ignore=shutil.ignore_patterns("__pycache__"))
            os.makedirs(os.path.join(tree, "scripts"))
            shutil.copy2(COVER_FOLDER, os.path.join(tree, "scripts"))
            home_check = os.path.join(ROOT, "scripts", "home-untouched.sh")
            shutil.copy2(home_check, os.path.join(tree, "scripts"))
            home = os.path.join(tree, "build", "Testing", "home")
            os.makedirs(home)
            with open(os.path.join(here, "probe_test.py"), "w") as f:
                f.write(OWN_PROCESSES_PROBE)
            program = os.path.join(build, "program")
            with open(program, "w") as f:
                f.write("the program")
            env = dict(os.environ, HALVERN_PROBE_PROGRAM=program, HALVERN_PROBE_OUTER=os.path.basename(outer.name),
                       HOME=home)
            r = subprocess.run([os.path.join(tree, "scripts", "home-untouched.sh"), sys.executable, "-B",
                                "tests/e2e/probe_test.py"], cwd=tree, env=env, capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Ran 1 test", r.stderr)

    def test_every_entry_of_the_suite_runs_under_the_launcher(self):
        build = os.environ.get("BUILD_DIR")
        if not build:
            self.skipTest("BUILD_DIR names the build folder whose suite is read")
        r = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                           check=True)
        tests = json.loads(r.stdout)["tests"]
        self.assertGreater(len(tests), 0)
        self.assertEqual([t["name"] for t in tests if RUN_ONE_TEST not in t["command"]], [])

    def test_an_entry_is_reported_as_ctest_reports_its_test_run_bare(self):
        # Each way a test ends, as CTest reports it for the test run bare and
        # for the same test through the launcher: a launcher that turned a
        # failure into a pass, a death into an exit, or an exit status into
        # another would make them differ.
        ends = [  # (case, the test's shell command, its entry's properties, CTest's word for it)
            ("passes", "exit 0", "", "Passed"),
            ("fails", "exit 3", "", "***Failed"),
            ("exits with the status its entry takes for a skip", "exit 77", "SKIP_RETURN_CODE 77", "***Skipped"),
            ("is killed by SIGSEGV", "kill -SEGV $$", "", "***Exception: SegFault"),
            ("is killed by SIGTERM", "kill -TERM $$", "", "Subprocess terminated***Exception:"),
            ("is killed by SIGPIPE", "kill -PIPE $$", "", "SIGPIPE***Exception:"),
            ("hangs past its time", "exec sleep 1000", "TIMEOUT 2", "***Timeout"),
        ]
        entries = []
        for k, (_, command, properties, _) in enumerate(ends):
            entries += [(f"bare.{k}", ["sh", "-c", command], properties),
                        (f"launched.{k}", [sys.executable, "-B", RUN_ONE_TEST, f"launched.{k}", "--",
                                           "sh", "-c", command], properties)]
        reported, _ = run_entries(entries)
        for k, (case, _, _, word) in enumerate(ends):
            with self.subTest(case):
                self.assertEqual(reported[f"bare.{k}"], word)
                self.assertEqual(reported[f"launched.{k}"], reported[f"bare.{k}"])

    def test_an_entry_starts_with_every_signal_at_its_default_and_none_blocked(self):
        # The test reads the signals it was started with, and a pipeline
        # whose writer outlives its reader ends as a shell's would, whatever
        # the launcher was handed (run_entries starts ctest as make does).
        probe = ("grep -E '^Sig(Ign|Blk):' /proc/self/status; set -o pipefail; yes | head -n 1 >/dev/null; "
                 "echo \"the pipeline ended with $?\"")
        _, printed = run_entries([
            ("launched", [sys.executable, "-B", RUN_ONE_TEST, "launched", "--", "bash", "-c", probe], ""),
        ])
        self.assertEqual(printed["launched"],
                         ["SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000", "the pipeline ended with 141"])

    def test_a_test_killed_by_a_signal_keeps_its_own_core(self):
        # The launcher reports the death by dying of the same signal: a core
        # of its own would land where the test's did, under the same name.
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest(f"cores go elsewhere here ({pattern})")
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-core-") as folder:
            r = subprocess.run([sys.executable, "-B", RUN_ONE_TEST, "core", "--", "sh", "-c", "kill -SEGV $$"],
                               cwd=folder, preexec_fn=lambda: resource.setrlimit(
                                   resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
            self.assertEqual(r.returncode, -signal.SIGSEGV)
            programs = sorted(core_program(os.path.join(folder, name)) for name in os.listdir(folder)
                              if name.startswith(pattern.split("%")[0]))
            self.assertEqual(programs, ["sh"])

    def test_a_process_that_ends_while_it_is_listed_is_no_error(self):
        # The ends case lists processes, then reads and signals each: any of
        # them may end in between, and its pid may be another's by then.
        mark = uuid.uuid4().hex
        ours = has_env("HALVERN_E2E_LISTED_MARK", mark)

        def started():
            p = subprocess.Popen(["sleep", "1000"], env=dict(os.environ, HALVERN_E2E_LISTED_MARK=mark))
            wait(lambda: ours(p.pid), 60, "the process's start")
            return p

        def ended(p):
            p.kill()
            p.wait()

        for case, end_before, end_while_checked, check, sent in [
            ("a running process of ours is signalled", False, False, ours, True),
            ("a process that ended before it was read is not", True, False, ours, False),
            ("a process that is not the one meant is not", False, False, lambda pid: False, False),
            ("a process that ends while it is checked is not, though its pid would pass", False, True,
             lambda pid: True, False),
        ]:
            with self.subTest(case):
                p = started()
                try:
                    if end_before:
                        ended(p)
                        self.assertIsNone(parent_of(p.pid))
                    else:
                        self.assertEqual(parent_of(p.pid), os.getpid())

                    def is_it(pid):
                        if end_while_checked:
                            ended(p)
                        return check(pid)
                    self.assertEqual(signal_process(p.pid, signal.SIGTERM, is_it), sent)
                    if sent:
                        self.assertEqual(p.wait(60), -signal.SIGTERM)
                    elif not (end_before or end_while_checked):
                        self.assertIsNone(p.poll())
                finally:
                    if p.poll() is None:
                        ended(p)

    def test_every_end_of_an_entry_ends_all_it_started(self):
        # An entry as CTest runs it (under the tree's launcher), whose test
        # re-runs itself in processes of its own, starts an X server and a
        # program in a session of its own, makes a folder of its own in
        # TMPDIR, and goes on with its steps. Each way of ending it from
        # outside leaves nothing of it running, and the run's TMPDIR as it
        # was once its processes are gone.
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-entry-ends-") as scratch:
            probe = os.path.join(scratch, "probe_test.py")
            with open(probe, "w") as f:
                f.write(ENDS_PROBE.replace("HARNESS_PARENT", repr(os.path.dirname(os.path.abspath(__file__)))))
            with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
                f.write(f'add_test(probe "{sys.executable}" -B "{RUN_ONE_TEST}" probe -- "{sys.executable}" -B "{probe}")\n'
                        'set_tests_properties(probe PROPERTIES TIMEOUT 600)\n')
            suite = [os.path.join(ROOT, "scripts", "home-untouched.sh"), "ctest", "--test-dir", scratch]
            # The suite's command as the Makefile's test recipe runs it, with
            # the recipe's own launcher, under a make of its own.
            with open(os.path.join(scratch, "suite.mk"), "w") as f:
                f.write(f"include {os.path.join(ROOT, 'Makefile')}\n"
                        f"suite:\n\t$(ends_with_make) {' '.join(suite)}\n")
            make = ["make", "--no-print-directory", "-C", ROOT, "-f", os.path.join(scratch, "suite.mk"), "suite"]
            for case, command, whom, sig in [
                ("SIGTERM to the entry's test", suite[1:], "test", signal.SIGTERM),
                ("SIGTERM to the entry's launcher", suite[1:], "launcher", signal.SIGTERM),
                ("SIGTERM to ctest", suite[1:], "ctest", signal.SIGTERM),
                ("SIGTERM to the suite's command, as make test runs it", suite, "suite", signal.SIGTERM),
                ("SIGINT to make alone, as make test runs the suite", make, "suite", signal.SIGINT),
                ("SIGHUP to make alone, as make test runs the suite", make, "suite", signal.SIGHUP),
                ("SIGINT to make's whole group, as a Ctrl-C at its terminal", make, "group", signal.SIGINT),
                # At a terminal of make's own (xterm -e make test): make
                # leads its session, and its end sends SIGHUP to all that is
                # left of its group.
                ("SIGTERM to make leading a terminal, as make test there", make, "make at a terminal", signal.SIGTERM),
                # A shell at the terminal's prompt ran make test, a job of
                # its own: the terminal closed, the shell hangs up its job.
                ("the terminal closed, make test a job of its shell", make, "the terminal", signal.SIGHUP),
            ]:
                with self.subTest(case), tempfile.TemporaryDirectory(prefix="halvern-e2e-ends-tmp-") as tmp:
                    mark = uuid.uuid4().hex
                    ready = os.path.join(scratch, f"ready-{mark}")
                    ours = lambda: processes_with_env("HALVERN_E2E_ENDS_MARK", mark)  # noqa: E731
                    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
                    env = dict(env, HALVERN_E2E_ENDS_MARK=mark, HALVERN_PROBE_READY=ready, TMPDIR=tmp)
                    if whom == "make at a terminal":
                        run = AtTerminal(command, env)
                    elif whom == "the terminal":
                        run = AtTerminal(command, env, typed_at_a_shell=True)
                    else:
                        run = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                               start_new_session=True)
                    try:
                        wait(lambda: os.path.exists(ready) or run.poll() is not None, 120, "the probe's steps")
                        if run.poll() is not None:
                            self.fail(f"the suite ended first: {run.stdout.read().decode(errors='replace')}")
                        launcher = [p for p in ours() if RUN_ONE_TEST in command_line(p)]
                        target = {"ctest": lambda: parent_of(launcher[0]), "launcher": lambda: launcher[0],
                                  "test": lambda: [p for p in ours() if parent_of(p) == launcher[0]][0]}.get(
                                      whom, lambda: run.pid)()
                        self.assertGreaterEqual(len(ours()), 6, [command_line(p) for p in ours()])
                        if whom in ("suite", "make at a terminal"):
                            run.send_signal(sig)  # our child: its pid is its own until we reap it
                        elif whom == "the terminal":
                            run.close()
                        elif whom == "group":
                            os.killpg(run.pid, sig)  # the group our child leads, of its own session
                        else:
                            self.assertTrue(signal_process(target, sig, has_env("HALVERN_E2E_ENDS_MARK", mark)),
                                            f"the {whom} ended before its {sig.name}")
                        try:
                            wait(lambda: not ours(), 15, "the end of all the entry started")
                        except AssertionError:
                            self.fail(f"still running 15 s after the {sig.name}: "
                                      + "; ".join(f"{p} {command_line(p)}" for p in ours()))
                        left = [os.path.relpath(os.path.join(at, name), tmp)
                                for at, folders, files in os.walk(tmp) for name in folders + files]
                        self.assertEqual(left, [], f"left in TMPDIR after the {sig.name}")
                        # Where the launcher made the test's folder (in /tmp
                        # when TMPDIR is too long for sockets under it).
                        with open(ready) as f:
                            wrote = f.read()
                        self.assertFalse(os.path.lexists(wrote), f"the test's folder is left after the {sig.name}")
                    finally:
                        for p in ours():
                            signal_process(p, signal.SIGKILL, has_env("HALVERN_E2E_ENDS_MARK", mark))
                        if isinstance(run, AtTerminal):
                            run.end()
                        else:
                            run.wait()
                            run.stdout.close()


class AtTerminal:
    """A command at a terminal of its own (a pseudo-terminal), which leads
    the terminal's session; or, `typed_at_a_shell`, typed at an interactive
    shell that leads it, as a job of that shell's. What the terminal shows
    is read as it comes, so that nothing waits on a full terminal, and kept
    (`stdout`); `close()` closes the terminal, as its window closing does."""

    def __init__(self, command, env, typed_at_a_shell=False):
        shell = ["bash", "--norc", "--noprofile", "-i"]
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe((shell if typed_at_a_shell else command)[0], shell if typed_at_a_shell else command,
                           dict(env, HISTFILE=""))
            finally:
                os._exit(127)
        self.shown = io.BytesIO()
        self.stdout = types.SimpleNamespace(read=self.shown.getvalue)
        self._status = None
        self._closing = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if typed_at_a_shell:
            os.write(self.master, (shlex.join(command) + "\n").encode())

    def _read(self):
        # Never blocked in a read: a read in progress would hold the
        # terminal open past its close.
        while not self._closing.is_set():
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.shown.write(chunk)

    def poll(self):
        if self._status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self._status = os.waitstatus_to_exitcode(status)
        return self._status

    def send_signal(self, sig):
        if self.poll() is None:
            os.kill(self.pid, sig)

    def close(self):
        if self.master is not None:
            self._closing.set()
            self._reader.join()
            os.close(self.master)
            self.master = None

    def end(self):
        """Its end, once a case is done with it: the terminal closed, then
        what leads it killed if it is still there."""
        self.close()
        try:
            wait(lambda: self.poll() is not None, 60, "the terminal's first process to end")
        except AssertionError:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)


def run_entries(entries):
    """Runs CTest entries, each (name, command, properties: a line of
    set_tests_properties' words or ""), all at once in a scratch folder: the
    word CTest reports for each (as in "Passed" or "***Timeout") and the
    lines each printed. ctest starts as make starts a recipe, by
    posix_spawn, which leaves glibc's own two signals ignored in what it
    starts (CTest hands them on); no core is dumped, as a test killed by
    SIGSEGV here is one on purpose."""
    with tempfile.TemporaryDirectory(prefix="halvern-e2e-entries-") as scratch:
        with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
            for name, command, properties in entries:
                words = " ".join(f"[==[{word}]==]" for word in command)
                f.write(f"add_test({name} {words})\n")
                if properties:
                    f.write(f"set_tests_properties({name} PROPERTIES {properties})\n")
        with open(os.path.join(scratch, "ctest.out"), "w+") as out:
            ctest = os.posix_spawnp("prlimit", ["prlimit", "--core=0", "timeout", "300", "ctest", "--test-dir", scratch,
                                                "-V", "-j", str(len(entries))], os.environ,
                                    file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                                  (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
            os.waitpid(ctest, 0)
            out.seek(0)
            printed_by_ctest = out.read()
    numbers = dict(re.findall(r"^ *Start +(\d+): (\S+)$", printed_by_ctest, re.M))
    reported = {m[1]: m[2] for m in re.finditer(r"^ *(?:\d+/\d+ )?Test +#\d+: (\S+) \.+ *(.*?) +[0-9.]+ sec$",
                                                 printed_by_ctest, re.M)}
    printed = {name: [] for name, _, _ in entries}
    for number, line in re.findall(r"^(\d+): (.*)$", printed_by_ctest, re.M):
        if number in numbers and not line.startswith(("Test command: ", "Working Directory: ", "Test timeout ")):
            printed[numbers[number]].append(line)
    missing = [name for name, _, _ in entries if name not in reported]
    assert not missing, f"CTest reported nothing of {missing}: {printed_by_ctest}"
    return reported, printed


def core_program(path):
    """The program name (the kernel's 16 bytes of it) an ELF core file was
    dumped from: its NT_PRPSINFO note's pr_fname."""
    with open(path, "rb") as f:
        core = f.read()
    assert core[:4] == b"\x7fELF" and core[4] == 2, f"{path} is no 64-bit ELF file"
    phoff, = struct.unpack_from("<Q", core, 32)
    phentsize, phnum = struct.unpack_from("<HH", core, 54)
    for k in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", core, phoff + k * phentsize)
        at, end = offset, offset + size
        while kind == 4 and at < end:  # PT_NOTE
            namesz, descsz, note = struct.unpack_from("<III", core, at)
            desc = at + 12 + (namesz + 3) // 4 * 4
            if note == 3:  # NT_PRPSINFO: pr_fname lies 40 bytes in on x86_64
                return core[desc + 40:desc + 56].split(b"\0")[0].decode()
            at = desc + (descsz + 3) // 4 * 4
    raise AssertionError(f"{path} holds no process note")


# An end-to-end test that goes on with its steps once it has started what
# the real ones start.
ENDS_PROBE = """import os
import sys
import tempfile
import time

sys.path.insert(0, HARNESS_PARENT)

from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import Program  # noqa: E402
from harness.xserver import XServer  # noqa: E402

ensure_loopback_namespace(own_processes=True)
x = XServer(size="64x64")
steps = Program(["sleep", "1000"], "a program in a session of its own")
folder = tempfile.mkdtemp(prefix="halvern-e2e-probe-")
with open(os.path.join(folder, "scratch"), "w") as f:
    f.write("what a test writes in its temporary folder")
with open(os.environ["HALVERN_PROBE_READY"] + ".part", "w") as f:
    f.write(folder)
os.rename(os.environ["HALVERN_PROBE_READY"] + ".part", os.environ["HALVERN_PROBE_READY"])
time.sleep(1000)
"""



# A test that starts Chromium and binds a socket where a run's session bus
# lies, under its TMPDIR.
LONG_TMPDIR_PROBE = """import os
import socket
import sys
import tempfile

sys.path.insert(0, HARNESS_PARENT)

from harness.browser import Browser  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402

ensure_loopback_namespace()
browser = Browser()
try:
    browser.open("about:blank")
finally:
    browser.close()
runtime = os.path.join(tempfile.mkdtemp(prefix="halvern-e2e-run-window-"), "run", "runtime")
os.makedirs(runtime)
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bus:
    bus.bind(os.path.join(runtime, "session-bus"))
print("Chromium ran and the session bus's socket was bound")
"""

# A test program that sets up its network as the e2e ones do: the LAN
# address on lo and a veth pair.
NETWORK_PROBE = """import subprocess
import sys

sys.path.insert(0, HARNESS_PARENT)

from harness.netns import LAN_ADDRESS, ensure_loopback_namespace, give_lo_a_lan_address, interfaces  # noqa: E402

ensure_loopback_namespace(own_processes=sys.argv[1] == "True")
give_lo_a_lan_address()
subprocess.run(["ip", "link", "add", "probe0", "type", "veth", "peer", "name", "probe1"], check=True)
print(f"inside: {interfaces()} with {LAN_ADDRESS}", flush=True)
"""


# The probe of a tree under /tmp: a test file as the game helper's tests are, run from the
# copy of the tree.
OWN_PROCESSES_PROBE = """import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.netns import run_program_tests  # noqa: E402
from harness.xserver import XServer  # noqa: E402


class Inside(unittest.TestCase):
    def test_the_tree_is_there_and_the_rest_of_tmp_is_not(self):
        with open(__file__) as f:
            self.assertIn("class Inside", f.read())
        self.assertTrue(os.path.isdir("tests/e2e/harness"), os.getcwd())
        with open(os.environ["HALVERN_PROBE_PROGRAM"]) as f:
            self.assertEqual(f.read(), "the program")
        self.assertFalse(os.path.exists(os.path.join("/tmp", os.environ["HALVERN_PROBE_OUTER"])))
        with open("/proc/1/comm") as f:
            self.assertEqual(f.read().strip(), "bash")
        XServer(size="64x64").close()


if __name__ == "__main__":
    run_program_tests(own_processes=True, HALVERN_PROBE_PROGRAM=os.environ.get("HALVERN_PROBE_PROGRAM"))
"""


if __name__ == "__main__":
    ensure_loopback_namespace()
    unittest.main(verbosity=2)
