"""The test launcher's own cases that need the machine's users: what
another user (uid 65534) can reach of a test's folders while it runs, and
what the launcher's removal of a test's folder reaches when a link is put
in it meanwhile, run as root and as an ordinary user; and a test ended by
CTest's time limit, an entry a test runs of its own when the test's
launcher kills that entry's launcher, a program left running whose first
thread has ended, and the home check's file of test times once the check
has ended. They run
where the launcher runs, outside a namespace (the end-to-end harness's own
maps no user but root, so none of its cases can act as another)."""

import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_ONE_TEST = os.path.join(ROOT, "tests", "run-one-test.py")

from harness.processes import has_env, processes_with_env, signal_process, state_of  # noqa: E402
from harness.waiting import wait  # noqa: E402


class Launcher(unittest.TestCase):
    @unittest.skipIf(os.geteuid() != 0, "needs root, to act as another uid (65534)")
    def test_another_user_reaches_neither_a_test_s_folder_nor_a_name_in_the_one_made_for_other_users(self):
        # Another user watches the test's pid in /proc and makes the
        # scratch folder's name first, with a link to the owner's file and
        # a program at a name the test runs, in the test's folder and in
        # the one made for tests that act as other users: each is refused,
        # nothing is written through the link and nothing of theirs runs
        # when the test makes its scratch and runs its program. The folder
        # the launcher was given is as open as the shared one (1777).
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-others-",
                                         dir=os.environ.get("HALVERN_TEST_OTHERS_DIR")) as scratch:
            os.chmod(scratch, 0o711)
            given = os.path.join(scratch, "tmp")
            os.mkdir(given)
            os.chmod(given, 0o1777)
            owners, ran = os.path.join(scratch, "owners-file"), os.path.join(scratch, "theirs-ran")
            with open(owners, "w") as f:
                f.write("the owner's text\n")
            probe, ready, go = (os.path.join(scratch, name) for name in ("probe.py", "ready", "go"))
            with open(probe, "w") as f:
                f.write(SCRATCH_PROBE)
            run, seen = started_probe([sys.executable, "-B", RUN_ONE_TEST, "probe", "--", sys.executable, "-B", probe,
                                       ready, go], ready, env=dict(os.environ, TMPDIR=given))
            try:
                r = subprocess.run([*AS_OTHER_USER, SYSTEM_PYTHON, "-c", OTHER_USER_PLANTS, seen["tmp"],
                                    seen["others"] or "", str(seen["pid"]), owners, ran],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                tried = json.loads(r.stdout)
                self.assertEqual(len(tried), 4 if seen["others"] else 2, tried)
                for what, outcome in tried.items():
                    with self.subTest(what):
                        self.assertEqual(outcome, "Permission denied")
                open(go, "w").close()
                out, _ = run.communicate(timeout=120)
                self.assertEqual(run.returncode, 0, out)
                self.assertIn("ran by the test", out)
                with open(owners) as f:
                    self.assertEqual(f.read(), "the owner's text\n", "written through the other user's link")
                self.assertFalse(os.path.exists(ran), "the other user's program ran")
            finally:
                ended(run)

    def test_a_link_swapped_in_while_the_launcher_removes_a_test_s_folder_reaches_nothing_outside_it(self):
        # The test leaves in its folder what the launcher removes slowly
        # (many files) and, after them, one it cannot remove (immutable
        # under root; in a folder the test made read-only, for an ordinary
        # user). Once the removal has begun, the launcher is stopped, the
        # folder holding both is moved aside and a link to a folder outside
        # put at its name, and the launcher goes on: the folder outside (a
        # file at the name that could not be removed) and the folder the
        # launcher was given are byte for byte and mode for mode as they
        # were, and the link is gone.
        if os.geteuid() == 0:
            cases = [("the launcher run as root", None, "immutable"),
                     ("the launcher run as an ordinary user", 65534, "read-only")]
        else:
            cases = [("the launcher run as an ordinary user", None, "read-only")]
        for case, user, kind in cases:
            with self.subTest(case), tempfile.TemporaryDirectory(
                    prefix="halvern-e2e-swap-", dir=os.environ.get("HALVERN_TEST_OTHERS_DIR")) as scratch:
                os.chmod(scratch, 0o711)
                given, outside, talk = (os.path.join(scratch, name) for name in ("tmp", "outside", "talk"))
                for folder, mode in ((given, 0o755), (outside, 0o750), (talk, 0o700)):
                    os.mkdir(folder)
                    os.chmod(folder, mode)
                probe = os.path.join(scratch, "probe.py")
                with open(probe, "w") as f:
                    f.write(SWAP_PROBE)
                os.chmod(probe, 0o644)
                python, prefix = sys.executable, []
                if user is not None:
                    python, prefix = SYSTEM_PYTHON, AS_OTHER_USER
                    for folder in (given, outside, talk):
                        os.chown(folder, user, user)
                ready, go = os.path.join(talk, "ready"), os.path.join(talk, "go")
                run, seen = started_probe([*prefix, python, "-B", RUN_ONE_TEST, "swap", "--", python, "-B", probe,
                                           ready, go, kind], ready, env=dict(os.environ, TMPDIR=given), cwd="/")
                try:
                    if seen.get("skip"):
                        self.skipTest(seen["skip"])
                    d, slow, kept = seen["d"], seen["slow"], seen["kept"]
                    # What the removal would reach through the link: the
                    # owner's file at the name it cannot remove.
                    os.mkdir(os.path.join(outside, kept), 0o750)
                    with open(os.path.join(outside, kept, "kept"), "w") as f:
                        f.write("the owner's file\n")
                    os.chmod(os.path.join(outside, kept, "kept"), 0o640)
                    if user is not None:
                        for path in (os.path.join(outside, kept), os.path.join(outside, kept, "kept")):
                            os.chown(path, user, user)
                    # The folder the launcher was given and the one it may
                    # make the test's folder in instead.
                    before = tree_state(outside), os.stat(given).st_mode, os.stat("/tmp").st_mode
                    with first_removal_in(os.path.join(d, slow)) as removing:
                        open(go, "w").close()
                        removing(120)
                        run.send_signal(signal.SIGSTOP)
                    wait(lambda: state_of(run.pid) == "T", 60, "the launcher stopped")
                    self.assertTrue(os.listdir(os.path.join(d, slow)), "the removal was past the plant")
                    os.rename(d, d + ".moved")
                    os.symlink(outside, d)
                    run.send_signal(signal.SIGCONT)
                    out, _ = run.communicate(timeout=120)
                    self.assertEqual(run.returncode, 0, out)
                    self.assertEqual((tree_state(outside), os.stat(given).st_mode, os.stat("/tmp").st_mode), before, out)
                    self.assertFalse(os.path.lexists(d), "the link is still there")
                finally:
                    ended(run)
                    # What the launcher could not remove (the immutable
                    # file, and the folder made for the entry around it,
                    # in /tmp where the folder it was given is too long).
                    made = os.path.dirname(os.path.dirname(seen["d"]))
                    for folder in (given, made):
                        subprocess.run(["chattr", "-R", "-i", folder], capture_output=True)
                    if os.path.basename(made).startswith("ht-"):
                        shutil.rmtree(made, ignore_errors=True)

    def test_an_entry_ended_by_its_time_limit_leaves_the_temporary_folder_as_it_was(self):
        # CTest ends an entry past its TIMEOUT by SIGKILL to every process
        # of the launcher's tree, the launcher with it: what the test wrote
        # in its folder (as a browser's profile and an agent's folders) goes
        # all the same, once nothing the entry started runs.
        mark = uuid.uuid4().hex
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-limit-") as scratch:
            given = os.path.join(scratch, "tmp")
            os.mkdir(given)
            probe, ready = os.path.join(scratch, "probe.py"), os.path.join(scratch, "ready")
            with open(probe, "w") as f:
                f.write(HELD_PROBE)
            with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
                f.write(f'add_test(held "{sys.executable}" -B "{RUN_ONE_TEST}" held -- "{sys.executable}" -B "{probe}" '
                        f'"{ready}")\n'
                        f'set_tests_properties(held PROPERTIES TIMEOUT {HELD_LIMIT_S} '
                        f'ENVIRONMENT "TMPDIR={given};HALVERN_E2E_LIMIT_MARK={mark}")\n')
            ours = lambda: processes_with_env("HALVERN_E2E_LIMIT_MARK", mark)  # noqa: E731
            try:
                r = subprocess.run(["ctest", "--test-dir", scratch], capture_output=True, text=True, timeout=300)
                self.assertIn("***Timeout", r.stdout)
                self.assertTrue(os.path.exists(ready), f"the probe did not get going within {HELD_LIMIT_S} s")
                wait(lambda: not ours(), 60, "the end of all the entry started")
                left = [os.path.relpath(os.path.join(at, name), given)
                        for at, folders, files in os.walk(given) for name in folders + files]
                self.assertEqual(left, [], "left in TMPDIR")
                with open(ready) as f:
                    wrote = json.load(f)["wrote"]
                self.assertFalse(os.path.lexists(wrote), "the test's folder is left")
            finally:
                for pid in ours():
                    signal_process(pid, signal.SIGKILL, has_env("HALVERN_E2E_LIMIT_MARK", mark))

    def test_a_program_whose_first_thread_has_ended_is_ended_with_its_child_once_the_test_has_ended(self):
        # A program the test leaves running whose first thread has ended
        # while another runs reads as a zombie in /proc, yet runs, and
        # holds a child in a session of its own: once the test has ended,
        # the launcher ends them both.
        mark = uuid.uuid4().hex
        ours = lambda: processes_with_env("HALVERN_E2E_LEADER_MARK", mark)  # noqa: E731
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-leader-") as scratch:
            probe = os.path.join(scratch, "probe.py")
            with open(probe, "w") as f:
                f.write(LEADER_PROBE)
            # The output in a file: a pipe would be held open by what is left.
            try:
                with open(os.path.join(scratch, "output"), "w+") as out:
                    r = subprocess.run([sys.executable, "-B", RUN_ONE_TEST, "leader", "--", sys.executable, "-B",
                                        probe], env=dict(os.environ, HALVERN_E2E_LEADER_MARK=mark), stdout=out,
                                       stderr=subprocess.STDOUT, timeout=120)
                    out.seek(0)
                    said = out.read()
                self.assertEqual(r.returncode, 0, said)
                self.assertIn("its first thread ended", said)
                try:
                    wait(lambda: not ours(), 30, "the end of what the test left")
                except AssertionError:
                    self.fail("left running: " + "; ".join(str(pid) for pid in ours()))
            finally:
                for pid in ours():
                    signal_process(pid, signal.SIGKILL, has_env("HALVERN_E2E_LEADER_MARK", mark))

    def test_the_times_file_takes_a_line_while_it_is_there_and_is_never_made(self):
        # The home check removes its times file at its end, which may come
        # while a launcher still ends what its test started: that launcher
        # then makes no file in the check's folder, which would be left.
        for case, there in [("the file is there: the entry's line is added", True),
                            ("the file is gone: none is made", False)]:
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="halvern-e2e-times-") as scratch:
                times = os.path.join(scratch, "times")
                if there:
                    open(times, "w").close()
                r = subprocess.run([sys.executable, "-B", RUN_ONE_TEST, "timed", "--", "true"],
                                   env=dict(os.environ, HALVERN_TEST_TIMES=times), capture_output=True, text=True,
                                   timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                if there:
                    with open(times) as f:
                        self.assertRegex(f.read(), r"^\d+\.\d{3} \d+\.\d{3} timed\n$")
                else:
                    self.assertEqual(os.listdir(scratch), [])

    def test_an_entry_a_test_runs_of_its_own_leaves_no_folder_when_its_launcher_is_killed_with_the_test(self):
        # A test that runs an entry of its own under the launcher (as the
        # harness does) is asked to end; that entry is slow to end, so the
        # test's launcher kills the entry's launcher with the rest before
        # it has removed the entry's folder. The entry's sweeper, which the
        # test's launcher lets finish, removes it.
        mark = uuid.uuid4().hex
        ours = lambda: processes_with_env("HALVERN_E2E_NESTED_MARK", mark)  # noqa: E731
        with tempfile.TemporaryDirectory(prefix="halvern-e2e-nested-") as scratch:
            inner, ready = os.path.join(scratch, "inner-tmp"), os.path.join(scratch, "ready")
            os.mkdir(inner)
            probe = os.path.join(scratch, "probe.py")
            with open(probe, "w") as f:
                f.write(NESTED_PROBE)
            run, seen = started_probe([sys.executable, "-B", RUN_ONE_TEST, "outer", "--", sys.executable, "-B", probe,
                                       RUN_ONE_TEST, inner, ready], ready,
                                      env=dict(os.environ, HALVERN_E2E_NESTED_MARK=mark))
            try:
                run.send_signal(signal.SIGTERM)
                run.communicate(timeout=120)
                try:
                    wait(lambda: not ours(), 60, "the end of all the entries started")
                except AssertionError:
                    self.fail("left running: " + "; ".join(str(pid) for pid in ours()))
                left = [os.path.relpath(os.path.join(at, name), inner)
                        for at, folders, files in os.walk(inner) for name in folders + files]
                self.assertEqual(left, [], "left in the inner entry's TMPDIR")
                self.assertFalse(os.path.lexists(seen["wrote"]), "the inner entry's folder is left")
            finally:
                ended(run)
                for pid in ours():
                    signal_process(pid, signal.SIGKILL, has_env("HALVERN_E2E_NESTED_MARK", mark))


# Another user, as the tests that act as one run it: uid 65534 and its
# group, no other groups; and the machine's own Python, which that user can
# run wherever this one's lies.
AS_OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
SYSTEM_PYTHON = "/usr/bin/python3"




def started_probe(command, ready, **popen):
    """Starts an entry's `command` (its output kept) and waits for its probe
    to write the JSON file `ready`: the process and what the file says."""
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)
    try:
        wait(lambda: os.path.exists(ready) or run.poll() is not None, 120, "the probe's start")
        if run.poll() is not None:
            raise AssertionError(f"the entry ended first: {run.stdout.read()}")
        with open(ready) as f:
            return run, json.load(f)
    except BaseException:
        ended(run)
        raise


def ended(run):
    """An entry ended, once a case is done with it: asked to end as a
    signal from outside asks it (the launcher ends what its test started,
    which may still hold the entry's output), killed when it does not."""
    if run.poll() is None:
        run.send_signal(signal.SIGCONT)
        run.terminate()
        try:
            run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()


def tree_state(folder):
    """Every path below `folder` (itself as "."), with its mode and, for a
    file, its bytes."""
    found = {".": os.lstat(folder).st_mode}
    for where, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(where, name)
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            found[os.path.relpath(path, folder)] = (st.st_mode, data)
    return found


@contextlib.contextmanager
def first_removal_in(folder):
    """Watches `folder` for its first entry removed (inotify): gives a wait
    for it, which returns once one is gone and fails after its limit."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if libc.inotify_add_watch(fd, os.fsencode(folder), IN_DELETE) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {folder}")

        def removing(limit):
            if not select.select([fd], [], [], limit)[0]:
                raise AssertionError(f"nothing of {folder} removed within {limit} s")
        yield removing
    finally:
        os.close(fd)


IN_DELETE = 0x200


# A test that makes its scratch as the tree's tests do, once another user
# has had a go at its folders: a folder made new, a file written in it, a
# program copied there and run.
SCRATCH_PROBE = """import json
import os
import subprocess
import sys
import tempfile
import time

ready, go = sys.argv[1:3]
scratch = tempfile.mkdtemp(prefix="helper-x11-")
with open(ready + ".part", "w") as f:
    json.dump({"tmp": os.path.dirname(scratch), "others": os.environ.get("HALVERN_TEST_OTHERS_DIR"),
               "pid": os.getpid()}, f)
os.rename(ready + ".part", ready)
while not os.path.exists(go):
    time.sleep(0.05)
with open(os.path.join(scratch, "rc.xml"), "w") as f:
    f.write("<openbox_config/>")
program = os.path.join(scratch, "overlay.exe")
with open(program, "w") as f:
    f.write("#!/bin/sh\\necho ran by the test\\n")
os.chmod(program, 0o700)
print(subprocess.run([program], capture_output=True, text=True).stdout, end="")
"""


# What the other user tries, given the test's folder, the one made for
# other users (empty where there is none), the test's pid, the owner's file
# and the mark its program leaves if it runs; one line of JSON, each try's
# outcome.
OTHER_USER_PLANTS = """import json
import os
import sys

tmp, others, pid, owners, ran = sys.argv[1:6]
tried = {}


def attempt(what, step):
    try:
        step()
        tried[what] = "done"
    except OSError as e:
        tried[what] = e.strerror


def plant(folder):
    at = os.path.join(folder, "helper-x11-" + pid)
    os.mkdir(at, 0o777)
    os.symlink(owners, os.path.join(at, "rc.xml"))
    with open(os.path.join(at, "overlay.exe"), "w") as f:
        f.write("#!/bin/sh\\ntouch " + ran + "\\n")
    os.chmod(os.path.join(at, "overlay.exe"), 0o777)


for name, folder in (("the test's folder", tmp), ("the folder for other users", others)):
    if folder:
        attempt("list " + name, lambda: os.listdir(folder))
        attempt("make the test's scratch name first in " + name, lambda: plant(folder))
print(json.dumps(tried))
"""


# A test that leaves in its folder a folder (d) holding one folder of many
# files, which the removal takes first, and one whose file the launcher
# cannot remove (immutable, or in a folder made read-only), then ends once
# told; its ready file names them.
SWAP_PROBE = """import json
import os
import subprocess
import sys
import tempfile
import time

ready, go, kind = sys.argv[1:4]
d = tempfile.mkdtemp(prefix="d-")
for name in ("p", "q"):
    os.mkdir(os.path.join(d, name))
slow, kept = os.listdir(d)  # in the order a removal lists them
for i in range(20000):
    open(os.path.join(d, slow, str(i)), "w").close()
with open(os.path.join(d, kept, "kept"), "w") as f:
    f.write("the test's own\\n")
said = {"d": d, "slow": slow, "kept": kept}
if kind == "immutable":
    r = subprocess.run(["chattr", "+i", os.path.join(d, kept, "kept")], capture_output=True, text=True)
    if r.returncode != 0:
        said["skip"] = "no immutable file here: " + r.stderr.strip()
else:
    os.chmod(os.path.join(d, kept), 0o500)
with open(ready + ".part", "w") as f:
    json.dump(said, f)
os.rename(ready + ".part", ready)
while not os.path.exists(go):
    time.sleep(0.05)
"""


# The limit of the entry held past it: long enough for its probe to write
# its files on a loaded two-core machine.
HELD_LIMIT_S = 20

# A test that writes in its folder, starts a program in a session of its
# own, says where it wrote and then never ends.
HELD_PROBE = """import json
import os
import subprocess
import sys
import tempfile
import time

ready = sys.argv[1]
folder = tempfile.mkdtemp(prefix="halvern-e2e-held-")
with open(os.path.join(folder, "profile"), "wb") as f:
    f.write(os.urandom(1 << 20))
subprocess.Popen(["setsid", "sleep", "1000"])
with open(ready + ".part", "w") as f:
    json.dump({"wrote": folder}, f)
os.rename(ready + ".part", ready)
time.sleep(1000)
"""


# A test that leaves a program running whose first thread has ended while
# another sleeps, with a child in a session of its own, and then ends.
LEADER_PROBE = """import subprocess
import sys
import time

LEFT = (
    "import ctypes, subprocess, threading, time\\n"
    "subprocess.Popen(['sleep', '1000'], start_new_session=True)\\n"
    "threading.Thread(target=time.sleep, args=(1000,)).start()\\n"
    "ctypes.CDLL(None).pthread_exit(None)\\n"
)
left = subprocess.Popen([sys.executable, "-c", LEFT])
while True:
    with open(f"/proc/{left.pid}/stat") as f:
        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
            break
    time.sleep(0.05)
print("its first thread ended")
"""


# A test that runs an entry of its own under the launcher, with a TMPDIR of
# its own, whose test ignores the signals that end it and writes a folder;
# then it waits.
NESTED_PROBE = """import subprocess
import sys
import time

launcher, inner, ready = sys.argv[1:4]
DEAF = (
    "import json, os, signal, sys, tempfile, time\\n"
    "for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):\\n"
    "    signal.signal(sig, signal.SIG_IGN)\\n"
    "folder = tempfile.mkdtemp(prefix='halvern-e2e-nested-')\\n"
    "open(os.path.join(folder, 'profile'), 'w').write('what a test writes')\\n"
    "open(sys.argv[1] + '.part', 'w').write(json.dumps({'wrote': folder}))\\n"
    "os.rename(sys.argv[1] + '.part', sys.argv[1])\\n"
    "time.sleep(1000)\\n"
)
subprocess.Popen([sys.executable, "-B", launcher, "inner", "--", sys.executable, "-c", DEAF, ready],
                 env=dict(__import__("os").environ, TMPDIR=inner))
time.sleep(1000)
"""


if __name__ == "__main__":
    unittest.main(verbosity=2)
