"""Headless Chromium as the viewer: a fresh profile, loopback WebRTC with
fake capture, a DevTools connection, pages driven by evaluating scripts."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

from .cdp import Cdp, CdpError

# What only a test's browser is started with: loopback WebRTC and fake
# capture. An ordinary browser (`Browser(ordinary=True)`) has none of them.
TEST_ONLY_FLAGS = (
    "--allow-loopback-in-peer-connection",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
)

CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    # Loopback candidates are offered only with these and a capture call.
    "--allow-loopback-in-peer-connection",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--autoplay-policy=no-user-gesture-required",
    "--remote-debugging-port=0",
]


class Page:
    def __init__(self, cdp, session, target):
        self.cdp, self.session, self.target = cdp, session, target

    def evaluate(self, expression, timeout=20.0):
        """The value of a script (awaited when it is a promise), as JSON."""
        r = self.cdp.call(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True},
            session=self.session,
            timeout=timeout,
        )
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise CdpError(f"the page threw: {d.get('exception', {}).get('description') or d.get('text')}")
        return r.get("result", {}).get("value")

    def wait_for(self, expression, timeout=10.0, every=0.1):
        """Polls a script until it gives a true value; that value."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.evaluate(expression)
            if last:
                return last
            time.sleep(every)
        raise CdpError(f"still false after {timeout} s: {expression} (last: {last!r})")

    def set_viewport(self, width, height):
        self.cdp.call("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session=self.session)

    def screenshot(self, path):
        data = self.cdp.call("Page.captureScreenshot", {"format": "png"}, session=self.session)["data"]
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def console(self):
        """The console lines the page wrote since the last call."""
        return [
            " ".join(str(a.get("value", a.get("description", ""))) for a in e["params"].get("args", []))
            for e in self.cdp.events("Runtime.consoleAPICalled")
            if e.get("sessionId") == self.session
        ]


class Browser:
    def __init__(self, binary="/usr/bin/chromium", extra_flags=(), ordinary=False):
        self._profile = tempfile.mkdtemp(prefix="halvern-e2e-chromium-")
        self._log = open(os.path.join(self._profile, "chromium.log"), "wb")
        flags = [f for f in CHROMIUM_FLAGS if not (ordinary and f in TEST_ONLY_FLAGS)]
        self._proc = subprocess.Popen(
            [binary, *flags, *extra_flags, f"--user-data-dir={self._profile}", "about:blank"],
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        port_file = os.path.join(self._profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise CdpError("Chromium did not open its DevTools port")
            time.sleep(0.05)
        with open(port_file) as f:
            port, path = f.read().split("\n")[:2]
        self.cdp = Cdp(f"ws://127.0.0.1:{port}{path}")

    def open(self, url, init_script=None):
        """A new tab on `url`; `init_script` runs in each of its documents
        before the document's own scripts."""
        target = self.cdp.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.cdp.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.cdp.call("Runtime.enable", session=session)
        self.cdp.call("Page.enable", session=session)
        if init_script:
            self.cdp.call("Page.addScriptToEvaluateOnNewDocument", {"source": init_script}, session=session)
        self.cdp.call("Page.navigate", {"url": url}, session=session)
        self.cdp.wait_event("Page.loadEventFired", session=session)
        return Page(self.cdp, session, target)

    def reload(self, page):
        """Reloads the page as a person pressing F5; the same page."""
        self.cdp.call("Page.reload", {}, session=page.session)
        self.cdp.wait_event("Page.loadEventFired", session=page.session)
        return page

    def close_page(self, page):
        """Closes a page's tab, as a person closing it."""
        self.cdp.call("Target.closeTarget", {"targetId": page.target})

    def log_tail(self, lines=40):
        try:
            with open(os.path.join(self._profile, "chromium.log"), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        try:
            if hasattr(self, "cdp"):
                try:
                    self.cdp.call("Browser.close", timeout=5)
                except (CdpError, OSError):
                    pass
                self.cdp.close()
        finally:
            end_browser(self._proc, self._log, self._profile)


def end_browser(proc, log, profile):
    """A browser asked to end (killed when it does not), its log closed and
    its profile gone."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    log.close()
    shutil.rmtree(profile, ignore_errors=True)
