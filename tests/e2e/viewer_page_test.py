"""The stand-in backend's viewer page in headless Chromium against a PC
played by a script: the page pairs with the PC's code, its key card and
offer proofs pass the agent's own proof code, its offer carries the two
data channels and H.264, its candidates are trickled, the PC's end of a
session reaches the page, and a new device key recovers its place with the
person's attestation by the backend's Telegram stand-in."""

import json
import os
import sys
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.backend import Backend, telegram_args  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import Program  # noqa: E402

DEVICE = "e2e-pc-7"


class ViewerPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = Backend(extra=telegram_args())
        cls.pc = Program(
            [os.environ["HALVERN_E2E_SCRIPTED_AGENT"], cls.backend.agent_url, cls.backend.ca_file, DEVICE],
            "pc",
            env=dict(os.environ, **cls.backend.telegram_env),
        )
        cls.code = cls.pc.wait_event("code")["code"]
        cls.browser = Browser()
        cls.page = cls.browser.open(cls.backend.viewer_url)
        cls.page.evaluate("viewer.ready")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.pc.stop()
        cls.backend.stop()

    def report(self):
        return "\n".join(
            [
                "page log:",
                *self.page.evaluate("viewer.state.log"),
                "pc:",
                self.pc.tail(20),
                "backend:",
                self.backend.tail(20),
            ]
        )

    def test_pairing_then_offers_whose_proofs_the_pc_checks(self):
        try:
            paired = self.page.evaluate(f"viewer.pair({json.dumps(self.code)})")
            self.assertEqual(paired["device_id"], DEVICE)
            asked = self.pc.wait_event("pair_request")
            self.assertEqual((asked["card"], asked["rpk"]), ("ok", True))
            self.assertEqual(asked["key_id"], self.page.evaluate("viewer.keyId()"))
            self.pc.wait_event("binding_added")

            # A signed offer: the proof verifies, the nonce is the PC's.
            sid = self.page.evaluate("viewer.connect({gum: true})")
            request = self.pc.wait_event("session_request", session_id=sid)
            self.assertTrue(request["nonce_pc"])
            offer = self.pc.wait_event("offer", session_id=sid)
            # H.264 with its retransmission format: without it the PC could
            # resend nothing and a lost packet would stop the picture.
            self.assertEqual((offer["verdict"], offer["h264"], offer["rtx"], offer["data"]),
                             ("signed", True, True, True))
            candidate = self.pc.wait_event("ice", session_id=sid)["candidate"]
            self.assertIn(" 127.0.0.1 ", candidate)
            ended = self.page.wait_for("viewer.state.sessionEnd")
            self.assertEqual(ended["reason"], "agent_ended")

            # The same nonce again, and no proof at all.
            for opts, verdict in (({"gum": True, "replay": True}, "nonce_spent"), ({"proof": False}, "no_proof")):
                with self.subTest(opts=opts):
                    sid = self.page.evaluate(f"viewer.connect({json.dumps(opts)})")
                    self.assertEqual(self.pc.wait_event("offer", session_id=sid)["verdict"], verdict)
                    self.assertEqual(self.page.wait_for("viewer.state.sessionEnd")["reason"], "refused")

            # A new device key takes the paired one's place with the
            # person's attestation and the recovery key's signature.
            old = self.page.evaluate("viewer.keyId()")
            self.assertNotEqual(self.page.evaluate("viewer.newDeviceKey()"), old)
            sid = self.page.evaluate("viewer.connect({gum: true, recover: true})")
            self.assertEqual(self.pc.wait_event("offer", session_id=sid)["verdict"], "recovered:700001")
        except Exception:
            print(self.report())
            raise

    def test_pointer_positions_are_fractions_of_the_letterboxed_picture(self):
        frac = self.page.evaluate(
            """(() => {
                const s = document.getElementById('screen');
                Object.defineProperty(s, 'videoWidth', {value: 1600, configurable: true});
                Object.defineProperty(s, 'videoHeight', {value: 900, configurable: true});
                const r = s.getBoundingClientRect();
                const w = Math.min(r.width, r.height * 16 / 9), h = w * 9 / 16;
                const left = r.left + (r.width - w) / 2, top = r.top + (r.height - h) / 2;
                const out = [viewer.pictureFraction(left + w / 4, top + h / 2),
                             viewer.pictureFraction(left - 5, top + 1)];
                delete s.videoWidth; delete s.videoHeight;
                return out;
            })()"""
        )
        self.assertAlmostEqual(frac[0]["x"], 0.25, places=3)
        self.assertAlmostEqual(frac[0]["y"], 0.5, places=3)
        self.assertIsNone(frac[1])


if __name__ == "__main__":
    ensure_loopback_namespace()
    unittest.main(verbosity=2)
