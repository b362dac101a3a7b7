"""The updater end to end, as the owner meets it: in a network namespace
with only lo, `halvern_app` (headless) with the stand-in backend's live
agent link and the stand-in update server for the service's API hosts. The
owner presses «Проверить» through the command socket; the status goes
checking, downloading with its percent, installing; the recording exe swap
keeps the update's exact bytes; the program records its exit for the
update, says goodbye with `update` and exits with code 0. A second run gets
a release whose signature is not the update key's: `download_failed` with
«Повторить», which downloads again.

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them);
HALVERN_E2E_UPDATE_HOSTS names the service's two API hosts."""

import base64
import hashlib
import json
import os
import re
import secrets
import shutil
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.commands import CommandError  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.processes import Program  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
DEVBACKEND = os.environ.get("HALVERN_DEVBACKEND")
HOSTS = (os.environ.get("HALVERN_E2E_UPDATE_HOSTS") or "api.halvern.app,ru.api.halvern.app").split(",")
NEW = "0.2.0"


class Signer:
    """A minisign key of the test's own: the key text the program is given
    and prehashed signatures with their trusted comment."""

    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        self.key_id = secrets.token_bytes(8)
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        shown = self.key_id[::-1].hex().upper()
        blob = base64.b64encode(b"Ed" + self.key_id + raw).decode()
        self.key_text = base64.b64encode(f"untrusted comment: minisign public key {shown}\n{blob}\n".encode()).decode()

    def signature(self, data, comment):
        sig = self.key.sign(hashlib.blake2b(data, digest_size=64).digest())
        glob = self.key.sign(sig + comment.encode())
        text = (f"untrusted comment: signature from the e2e signer\n{base64.b64encode(b'ED' + self.key_id + sig).decode()}\n"
                f"trusted comment: {comment}\n{base64.b64encode(glob).decode()}\n")
        return base64.b64encode(text.encode()).decode()


class UpdateServer(Program):
    def __init__(self, folder, answers):
        path = os.path.join(folder, "answers.json")
        with open(path, "w") as f:
            json.dump(answers, f)
        self.ca_file = os.path.join(folder, "updates-ca.pem")
        super().__init__([DEVBACKEND, "--port", "0", "--ca-out", self.ca_file, "--updates", path], "updates")
        self.port = int(self.wait_line(lambda l: (m := re.match(r"updates https://127\.0\.0\.1:(\d+)/", l)) and m[1],
                                       what="its address"))


def release(folder, signer, package, sign_with=None):
    """The manifest and package answers for version NEW."""
    with open(os.path.join(folder, "package.exe"), "wb") as f:
        f.write(package)
    comment = f"file:Halvern-{NEW}.exe\tversion:{NEW}"
    signed = sign_with if sign_with is not None else package
    entry = {
        "url": f"https://{HOSTS[0]}/download/Halvern-{NEW}.exe",
        "signature": signer.signature(signed, comment),
        "sha256": hashlib.sha256(package).hexdigest(),
        "size": len(package),
    }
    manifest = {"version": NEW, "notes": "e2e", "platforms": {"windows-x86_64": entry}}
    return {
        "/download/latest.json": {"body": json.dumps(manifest)},
        f"/download/Halvern-{NEW}.exe": {"body_file": "package.exe", "drip": {"bytes": 32768, "every_ms": 40}},
    }


class UpdateRun:
    def __init__(self, backend, xenv, signer, make_answers):
        self.folder = tempfile.mkdtemp(prefix="halvern-e2e-update-")
        self.server = UpdateServer(self.folder, make_answers(self.folder))
        self.swap_dir = os.path.join(self.folder, "swap")
        key_file = os.path.join(self.folder, "updater.pub")
        with open(key_file, "w") as f:
            f.write("# the e2e signer's key\n" + signer.key_text + "\n")
        both = os.path.join(self.folder, "ca.pem")
        with open(both, "w") as out:
            for ca in (backend.ca_file, self.server.ca_file):
                with open(ca) as f:
                    out.write(f.read())
        routes = ",".join(f"{h}:443:127.0.0.1:{self.server.port}" for h in HOSTS)
        self.agent = Agent(APP, backend, xenv, extra_env={
            "HALVERN_TEST_CA_FILE": both,
            "HALVERN_TEST_UPDATE_KEY": key_file,
            "HALVERN_TEST_UPDATE_CONNECT_TO": routes,
            "HALVERN_TEST_EXE_SWAP": self.swap_dir,
        })
        self.agent.start()
        self.agent.wait_line(lambda l: "updates: checks scheduled" in l, 30, "the updater's schedule")

    def status(self):
        return self.agent.call("get_update_status")

    def close(self):
        code = None
        try:
            code = self.agent.close()
        finally:
            self.server.stop()
            shutil.rmtree(self.folder, ignore_errors=True)
        return code


class Update(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="640x480")
        cls.backend = Backend()
        cls.signer = Signer()

    @classmethod
    def tearDownClass(cls):
        for close in (cls.backend.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")

    def test_an_update_is_found_downloaded_verified_and_handed_over(self):
        package = secrets.token_bytes(512 * 1024)
        run = UpdateRun(self.backend, self.x.env, self.signer, lambda folder: release(folder, self.signer, package))
        try:
            self.assertEqual(run.status()["state"], "idle")
            self.assertIsNone(run.agent.call("check_for_updates"))
            states, percents = [], []
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    s = run.status()
                except CommandError:
                    break  # the program is leaving
                except OSError:
                    break
                if not states or states[-1] != s["state"]:
                    states.append(s["state"])
                if s["state"] == "downloading" and s["progress"] is not None:
                    percents.append(s["progress"])
                if s["state"] == "installing":
                    break
                time.sleep(0.02)
            self.assertIn("downloading", states, run.agent.tail())
            self.assertTrue(percents and all(0 <= p <= 100 for p in percents), (percents, states))
            self.assertEqual(percents, sorted(percents))
            for shown in ("Checking", "Downloading", "Installing"):
                run.agent.wait_line(
                    lambda l, shown=shown: "updates: status" in l and l.split(" to=", 1)[-1].lstrip('"').startswith(shown),
                    30, shown)
            run.agent.wait_line(lambda l: f"updates: the watchdog took over; exiting so it can start {NEW}" in l, 30,
                                "the hand-over")
            code = run.agent.program.proc.wait(timeout=20)
            self.backend.wait_line(lambda l: "devbackend: the agent said goodbye" in l and "reason=update" in l, 20,
                                   "the goodbye")
            with open(os.path.join(run.swap_dir, "exe.bin"), "rb") as f:
                self.assertEqual(f.read(), package)
            with open(os.path.join(run.swap_dir, "swap.json")) as f:
                args = json.load(f)
            self.assertEqual(args["from"], "0.1.0")
            self.assertEqual(args["to"], NEW)
            self.assertEqual(args["watchdog_timeout_s"], 180)
            with open(run.agent.data_file("run_state.json")) as f:
                self.assertEqual(json.load(f)["exit"]["kind"], "update_exit")
            self.assertEqual(code, 0, run.agent.tail())
        finally:
            run.close()

    def test_a_wrong_signature_fails_and_retry_downloads_again(self):
        package = secrets.token_bytes(64 * 1024)
        run = UpdateRun(self.backend, self.x.env, self.signer,
                        lambda folder: release(folder, self.signer, package, sign_with=b"other"))
        try:
            self.assertIsNone(run.agent.call("check_for_updates"))
            deadline = time.monotonic() + 30
            s = run.status()
            while s["state"] != "download_failed" and time.monotonic() < deadline:
                time.sleep(0.05)
                s = run.status()
            self.assertEqual(s["state"], "download_failed", run.agent.tail())
            self.assertEqual(s["action"], "retry_update")
            self.assertEqual(s["latest"], NEW)
            # A check finds the same entry: not downloaded again.
            self.assertIsNone(run.agent.call("check_for_updates"))
            run.agent.wait_line(lambda l: "download was rejected before; not downloaded again" in l, 30, "the ring")
            self.assertIsNone(run.agent.call("apply_update"))
            run.agent.wait_line(lambda l: "rejected manifest entries forgotten" in l, 30, "the owner's retry")
            run.agent.wait_line(lambda l: "updates: rejected manifest entry remembered" in l, 30, "the second download")
            downloads = [l for l in run.agent.program.lines
                         if "updates: this manifest entry was not rejected before; downloading" in l]
            self.assertEqual(len(downloads), 2, run.agent.tail())
            self.assertFalse(os.path.exists(os.path.join(run.swap_dir, "exe.bin")))
        finally:
            run.close()


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_DEVBACKEND=DEVBACKEND)
