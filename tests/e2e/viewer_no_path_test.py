"""The viewer page on a machine whose only network is loopback: an ordinary
headless Chromium (no loopback switch, no capture) offers the PC no
address, and never ends its gathering. The page, paired with the real
agent, says within 10 s of its offer what is missing and what to try, gives
the session up and tries again after waits that grow, saying so each time.
The time from the offer to the words is printed.

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them)."""

import os
import sys
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.xserver import XServer, StopsWhenTheXServerDies  # noqa: E402

APP = os.environ.get("HALVERN_APP")
WORDS = "no network path to the PC"


class ViewerWithoutPath(StopsWhenTheXServerDies, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="640x480")
        cls.backend = Backend()
        cls.agent = Agent(APP, cls.backend, cls.x.env)
        cls.agent.start()
        cls.backend.wait_line(lambda l: "agent authenticated" in l, 60, "the agent's link")
        cls.browser = Browser(ordinary=True)
        # Not a scripted page: it tries again by itself, as a person's does.
        cls.page = cls.browser.open(cls.backend.page_url)
        cls.page.evaluate("viewer.ready")

    @classmethod
    def tearDownClass(cls):
        for close in (cls.browser.close, cls.agent.close, cls.backend.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")

    def report(self):
        statuses = [f"{st.get('at', 0):.0f} ms {st['kind']}: {st['text']}"
                    for st in self.page.evaluate("viewer.state.statuses")]
        return "\n".join(["page statuses:", *statuses[-12:], "page log:", *self.page.evaluate("viewer.state.log")[-30:],
                          "agent:", self.agent.tail(40)])

    def words_after(self, attempt):
        """The page's words for attempt `attempt` (counted from its
        offer), once they show: the status and the ms from the offer."""
        said = self.page.wait_for(
            f"viewer.state.attempt === {attempt} && viewer.state.status.text.includes({WORDS!r}) &&"
            " viewer.state.statuses.at(-1)", timeout=30, every=0.1)
        return said, said["at"] - self.page.evaluate("viewer.state.offerAt")

    def test_no_candidate_pair_is_told_in_words_and_tried_again_with_growing_waits(self):
        try:
            pair_page(self.agent, self.backend, self.page)
            self.page.evaluate("viewer.connect()")
            first = self.page.evaluate("viewer.state.attempt")
            said, took = self.words_after(first)
            print(f"offer to the page's words: {took:.0f} ms")
            self.assertLessEqual(took, 10_000)
            text = said["text"]
            # What is missing, what to try, and the next try.
            self.assertIn("this browser has no address to offer it", text)
            self.assertIn("--allow-loopback-in-peer-connection", text)
            self.assertIn("?gum", text)
            self.assertTrue(text.endswith("trying again in 5 s"), text)
            self.assertTrue(self.page.evaluate("document.getElementById('notice').textContent") == text)
            # The page gave its session up: the PC hears of it.
            sid = self.page.evaluate("viewer.state.session")
            self.agent.wait_line(lambda l: f"session_end {sid} (viewer_ended)" in l, 30, "the page's end reaching the PC")

            # The next attempt, after its wait, finds no path either and waits longer.
            said, took = self.words_after(first + 1)
            print(f"offer to the page's words, second attempt: {took:.0f} ms")
            self.assertLessEqual(took, 10_000)
            self.assertTrue(said["text"].endswith("trying again in 10 s"), said["text"])
        except Exception:
            print(self.report())
            raise
        finally:
            self.page.evaluate("viewer.end(), true")


if __name__ == "__main__":
    ensure_loopback_namespace()
    unittest.main(verbosity=2)
