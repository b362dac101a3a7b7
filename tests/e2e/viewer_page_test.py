"""The stand-in backend's viewer page in headless Chromium against a PC
played by a script: the page pairs with the PC's code, its key card and
offer proofs pass the agent's own proof code, its offer carries the two
data channels and H.264, its candidates are trickled, the PC's end of a
session reaches the page, and a new device key recovers its place with the
person's attestation by the backend's Telegram stand-in. A page as a person
has it tries at once when the PC's link comes up again while its attempt
waits for a nonce, ends an attempt as paused when a paused PC refuses a
request that came without one, and says each of the PC's own failures in
words, trying again later each time and at once when the PC is back."""

import json
import os
import sys
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.backend import Backend, telegram_args  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.firefox import Firefox  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import Program  # noqa: E402
from harness.reporting import ReportsWhenItFails, screenshots_folder  # noqa: E402

DEVICE = "e2e-pc-7"

# Run in a page before its own scripts: every message it sends the backend
# is kept by type, and (for a browser that has one) H.264 is withheld from
# the decoders it names.
RECORD_SENT = """window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try { window.__sent.push(JSON.parse(data).type); } catch (e) { window.__sent.push('?'); }
      return send.call(this, data);
    };"""
WITHHOLD_H264 = """const real = RTCRtpReceiver.getCapabilities;
    RTCRtpReceiver.getCapabilities = (kind) => {
      const c = real.call(RTCRtpReceiver, kind);
      return c && { ...c, codecs: c.codecs.filter((x) => x.mimeType !== 'video/H264') };
    };"""
# The page's notice as laid out: whether it shows, its words, and how far
# it runs past its own box or the window's.
NOTICE = """(() => {
    const n = document.getElementById('notice'), r = n.getBoundingClientRect();
    return { shown: !n.hidden && r.height > 0, text: n.textContent, left: r.left, right: r.right, bottom: r.bottom,
             width: innerWidth, height: innerHeight, past: Math.max(n.scrollWidth - n.clientWidth, n.scrollHeight - n.clientHeight),
             lineHeight: parseFloat(getComputedStyle(n).lineHeight), textHeight: n.clientHeight - 24 };
})()"""

# Each control of the page as laid out: its box, and whether the element at
# its centre is the control itself (nothing drawn over it, nothing clipping
# it away); and how far the header's controls run past the header's box.
CONTROLS = """(() => {
    const header = document.querySelector('header');
    return { width: innerWidth, height: innerHeight, past: header.scrollWidth - header.clientWidth,
             controls: [...document.querySelectorAll('button, input')].map((c) => {
               const r = c.getBoundingClientRect(), hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
               return { id: c.id, left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width,
                        height: r.height, atCentre: hit === c ? c.id : hit && (hit.id || hit.tagName) };
             }) };
})()"""

class OnAScriptedPc(ReportsWhenItFails, unittest.TestCase):
    """One backend (with `backend_args`), one scripted PC (with `pc_args`)
    and a browser with one page, opened with `page_query`."""

    backend_args = ()
    pc_args = ()
    page_query = "?scripted"

    @classmethod
    def setUpClass(cls):
        cls.backend = Backend(extra=cls.backend_args)
        cls.pc = Program(
            [os.environ["HALVERN_E2E_SCRIPTED_AGENT"], cls.backend.agent_url, cls.backend.ca_file, DEVICE,
             *cls.pc_args],
            "pc",
            env=dict(os.environ, **cls.backend.telegram_env),
        )
        cls.code = cls.pc.wait_event("code")["code"]
        cls.browser = Browser()
        cls.page = cls.browser.open(cls.backend.page_url + cls.page_query)
        cls.page.evaluate("viewer.ready")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.pc.stop()
        cls.backend.stop()

    def report(self):
        return "\n".join(
            [
                "page statuses:",
                *[st["text"] for st in self.page.evaluate("viewer.state.statuses")[-12:]],
                "page log:",
                *self.page.evaluate("viewer.state.log"),
                "pc:",
                self.pc.tail(20),
                "backend:",
                self.backend.tail(20),
            ]
        )


class ViewerPage(OnAScriptedPc):
    backend_args = telegram_args()

    def statuses(self):
        return [s["kind"] for s in self.page.evaluate("viewer.state.statuses")]

    def status(self):
        return self.page.evaluate("viewer.state.status")

    def test_pairing_then_offers_whose_proofs_the_pc_checks(self):
        try:
            self.assertEqual(self.status()["kind"], "not_paired")
            wrong = "000000" if self.code != "000000" else "000001"
            self.page.evaluate(f"viewer.pair({json.dumps(wrong)}).catch(() => true)")
            self.assertEqual(self.status()["kind"], "refused")
            self.assertIn("wrong or expired code", self.status()["text"])
            paired = self.page.evaluate(f"viewer.pair({json.dumps(self.code)})")
            self.assertEqual(self.statuses()[-2:], ["waiting", "paired"])
            self.assertEqual(paired["device_id"], DEVICE)
            asked = self.pc.wait_event("pair_request")
            self.assertEqual((asked["card"], asked["rpk"]), ("ok", True))
            # The PC learns that it has no owner yet: its window asks who this is.
            self.assertIs(asked["has_owner"], False)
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
            self.page.wait_for("viewer.state.status.kind === 'ended'")
            self.assertIn("signalling", self.statuses())
            self.assertIn("the PC's agent was closed", self.status()["text"])
            # An ended attempt's late news never overwrites its end.
            self.page.evaluate("viewer.show('ice', 'connecting: ICE', viewer.state.attempt), true")
            self.assertEqual(self.status()["kind"], "ended")

            # The same nonce again, and no proof at all.
            for opts, verdict in (({"gum": True, "replay": True}, "nonce_spent"),
                                  ({"gum": True, "proof": False}, "no_proof")):
                with self.subTest(opts=opts):
                    sid = self.page.evaluate(f"viewer.connect({json.dumps(opts)})")
                    self.assertEqual(self.pc.wait_event("offer", session_id=sid)["verdict"], verdict)
                    self.assertEqual(self.page.wait_for("viewer.state.sessionEnd")["reason"], "refused")
                    self.page.wait_for("viewer.state.status.kind === 'ended'")
                    self.assertIn("the PC refused the session", self.status()["text"])

            # A browser that gathers no candidate (here: relayed candidates
            # only, and no relay) is told so at once, in words, and does not
            # try again.
            sid = self.page.evaluate("viewer.connect({relayOnly: true})")
            self.page.wait_for("viewer.state.status.text.includes('found no network path')", timeout=30)
            self.assertEqual(self.pc.wait_event("session_end", session_id=sid)["reason"], "viewer_ended")
            self.assertIsNone(self.page.evaluate("viewer.state.retryAt"))

            # A new device key takes the paired one's place with the
            # person's attestation and the recovery key's signature.
            old = self.page.evaluate("viewer.keyId()")
            self.assertNotEqual(self.page.evaluate("viewer.newDeviceKey()"), old)
            sid = self.page.evaluate("viewer.connect({gum: true, recover: true})")
            self.assertEqual(self.pc.wait_event("offer", session_id=sid)["verdict"], "recovered:700001")
        except Exception:
            print(self.report())
            raise

    def test_the_code_field_takes_six_digits_and_fullscreen_locks_the_keyboard(self):
        page = self.page
        page.evaluate("(document.getElementById('code').value = '', document.getElementById('code').focus(), true)")
        page.cdp.call("Input.insertText", {"text": "12a-34"}, session=page.session)
        self.assertEqual(page.evaluate("document.getElementById('code').value"), "1234")
        self.assertTrue(page.evaluate("document.getElementById('pair').disabled"))
        page.cdp.call("Input.insertText", {"text": "5678"}, session=page.session)
        self.assertEqual(page.evaluate("document.getElementById('code').value"), "123456")
        self.assertFalse(page.evaluate("document.getElementById('pair').disabled"))
        page.evaluate("(document.getElementById('code').value = '', true)")

        # A real click (a user gesture) on the Fullscreen button.
        x, y = page.evaluate("(() => { const r = document.getElementById('fullscreen').getBoundingClientRect();"
                             " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            page.cdp.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
                          session=page.session)
        page.wait_for("viewer.state.fullscreen && document.fullscreenElement === document.getElementById('screen')")
        page.wait_for("viewer.state.keyboardLocked")
        page.evaluate("document.exitFullscreen().then(() => true)")
        page.wait_for("!viewer.state.fullscreen && !viewer.state.keyboardLocked")

    def test_a_browser_without_h264_is_told_so_before_it_asks_for_a_session(self):
        # The page is shared by the tests: its status line is put back after.
        before = self.status()
        self.addCleanup(self.page.evaluate, f"viewer.show({json.dumps(before['kind'])}, {json.dumps(before['text'])}), true")
        said = self.page.evaluate(
            """(() => {
                const real = RTCRtpReceiver.getCapabilities;
                RTCRtpReceiver.getCapabilities = (kind) => ({codecs: real.call(RTCRtpReceiver, kind).codecs
                    .filter((c) => c.mimeType !== 'video/H264')});
                return viewer.connect({gum: true}).then(() => null, (e) => String(e))
                    .finally(() => { RTCRtpReceiver.getCapabilities = real; });
            })()"""
        )
        self.assertIn("no H.264 decoder", said)
        self.assertEqual(self.status()["kind"], "unsupported")
        self.assertIn("OpenH264", self.status()["text"])

    def told_before_asking(self, page, browser):
        """A page that cannot play says so at once, sends the PC neither a
        pairing nor a session request, its words wrap whole at any width,
        and every control is whole and can be pressed at a phone's width too."""
        page.evaluate("viewer.ready")
        said = page.evaluate("viewer.state.statuses")
        self.assertEqual([st["kind"] for st in said], ["unsupported"], said)
        words = said[0]["text"]
        self.assertIn("OpenH264", words)
        asked = sum('"pair_request"' in line for line in self.pc.lines)
        for call in (f"viewer.pair({json.dumps(self.code)})", "viewer.connect({gum: true})"):
            with self.subTest(call=call):
                self.assertIn("no H.264 decoder", page.evaluate(f"{call}.then(() => null, (e) => String(e))"))
        sent = page.evaluate("window.__sent")
        self.assertFalse({"pair", "session", "sdp"} & set(sent), f"sent to the backend: {sent}")
        self.assertEqual(sum('"pair_request"' in line for line in self.pc.lines), asked)
        for width, height in ((1920, 1080), (360, 640)):
            with self.subTest(width=width):
                page.set_viewport(width, height)
                look = page.wait_for(f"(() => {{ const l = {NOTICE}; return l.width === {width} && l; }})()")
                page.screenshot(os.path.join(screenshots_folder(), f"viewer_no_h264_{browser}_{width}.png"))
                self.assertTrue(look["shown"], look)
                self.assertEqual(look["text"], words)
                self.assertGreaterEqual(look["left"], 0, look)
                self.assertLessEqual(look["right"], look["width"], look)
                self.assertLessEqual(look["bottom"], look["height"], look)
                self.assertLessEqual(look["past"], 0, look)
                if width == 360:
                    self.assertGreater(look["textHeight"], 2 * look["lineHeight"], f"the words did not wrap: {look}")
                self.controls_whole(page)

    def controls_whole(self, page):
        """Every control inside the window, with nothing over its centre."""
        look = page.evaluate(CONTROLS)
        self.assertEqual([c["id"] for c in look["controls"]], ["code", "pair", "connect", "end", "fullscreen"], look)
        for c in look["controls"]:
            with self.subTest(control=c["id"]):
                self.assertGreater(c["width"] * c["height"], 0, c)
                self.assertGreaterEqual(c["left"], 0, c)
                self.assertGreaterEqual(c["top"], 0, c)
                self.assertLessEqual(c["right"], look["width"], c)
                self.assertLessEqual(c["bottom"], look["height"], c)
                self.assertEqual(c["atCentre"], c["id"], c)
        self.assertLessEqual(look["past"], 0, look)

    def test_a_browser_without_h264_says_so_before_any_request_in_words_that_wrap(self):
        page = self.browser.open(self.backend.viewer_url, init_script=RECORD_SENT + WITHHOLD_H264)
        try:
            self.told_before_asking(page, "chromium")
        finally:
            self.browser.close_page(page)

    def test_firefox_without_its_h264_plugin_says_so_before_any_request(self):
        if not os.path.exists("/usr/bin/firefox-esr"):
            self.skipTest("no Firefox ESR here")
        firefox = Firefox()
        try:
            page = firefox.open(self.backend.viewer_url, init_script=RECORD_SENT)
            if page.evaluate("RTCRtpReceiver.getCapabilities('video').codecs.some((c) => c.mimeType === 'video/H264')"):
                self.skipTest("this Firefox has an H.264 decoder")
            self.told_before_asking(page, "firefox")
        finally:
            firefox.close()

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



class APageOnAPcThatComesBack(OnAScriptedPc):
    """A page as a person has it (it tries again by itself), paired with a
    scripted PC started with `pc_args`, whose link comes up again when those
    switches say: the backend then tells the page the PC is online."""

    page_query = "?gum"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.page.evaluate(f"viewer.pair({json.dumps(cls.code)})")
        cls.pc.wait_event("binding_added")

    def connect(self):
        """As Connect pressed: the attempt goes on, and tries again, by itself."""
        self.page.evaluate("viewer.connect({gum: true}).catch(() => null), true")

    def log_index(self, text, after=-1):
        """Where the page's log first says `text` after line `after` (None: nowhere)."""
        log = self.page.evaluate("viewer.state.log")
        return next((i for i, line in enumerate(log) if i > after and text in line), None)


class APcOnlineWhileAnAttemptWaitsForItsNonce(APageOnAPcThatComesBack):
    # The PC hands out no nonce until its link has come up again.
    pc_args = ("--nonces-after-relink",)

    def test_the_pcs_return_starts_a_try_at_once(self):
        def body():
            self.connect()
            self.pc.wait_event("relinked")
            offer = self.pc.wait_event("offer")
            self.assertEqual(offer["verdict"], "signed")
            waited = self.log_index("no nonce for ")
            self.assertIsNotNone(waited, "the attempt did not wait for a nonce")
            tried = self.log_index("the PC is online again: trying now", waited)
            self.assertIsNotNone(tried, "the PC's return started no try while the attempt waited for its nonce")
            # The offer is the new try's, not the waiting attempt's next ask.
            self.assertGreater(self.log_index(f"offer sent for {offer['session_id']}"), tried)

        self.run_case(body)


class APausedPcThatHandsOutNoNonce(APageOnAPcThatComesBack):
    pc_args = ("--paused",)

    def test_its_refusal_is_the_attempts_end_and_the_page_keeps_its_one_line(self):
        words = "paused by the PC's owner; asking again in 2 s, and connecting once they resume it"

        def body():
            self.connect()
            # Asked again and again, each time refused at once as paused:
            # the requests came without a nonce, yet no attempt ends as one
            # that found none.
            for _ in range(4):
                self.pc.wait_event("session_request", nonce_pc="")
            said = [s["text"] for s in self.page.evaluate("viewer.state.statuses")]
            self.assertIn(words, said)
            self.assertEqual(said[said.index(words):], [words], said)

        self.run_case(body)


# The PC's own failures in the order the PC below has them: the page's
# words for each, and its wait before the next try, growing from one to the
# next (the PC that failed may well fail again).
PC_FAILURES = [
    ("capture_lost", "the PC could not capture its screen any more", 5),
    ("encoder_error", "the PC's video encoder failed", 10),
    ("internal_error", "the PC's agent failed on its side", 20),
    ("capture_error", "the PC could not start capturing its screen", 40),
]


class ThePcsOwnFailures(APageOnAPcThatComesBack):
    # Each signed offer ends with the next failure; the PC's link then comes
    # up again.
    pc_args = ("--end-signed-with", ",".join(reason for reason, _, _ in PC_FAILURES))

    def test_each_is_told_in_words_tried_again_later_and_at_once_when_the_pc_is_back(self):
        def body():
            self.connect()
            for n, (reason, words, wait) in enumerate(PC_FAILURES, 1):
                with self.subTest(reason=reason):
                    offer = self.pc.wait_event("offer")
                    self.assertEqual(offer["verdict"], "signed")
                    self.pc.wait_event("relinked")
                    self.page.wait_for(f"viewer.state.ends[{json.dumps(offer['session_id'])}] === {json.dumps(reason)}")
                    told = [s["text"] for s in self.page.evaluate("viewer.state.statuses")]
                    self.assertIn(f"ended: {words}; trying again in {wait} s", told)
                    self.page.wait_for("viewer.state.log.filter(l => l.includes('the PC is online again: trying now'))"
                                       f".length >= {n}")
            # The try after the last failure offers again.
            self.assertEqual(self.pc.wait_event("offer")["verdict"], "signed")

        self.run_case(body)


if __name__ == "__main__":
    ensure_loopback_namespace()
    unittest.main(verbosity=2)
