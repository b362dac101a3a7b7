"""Headless Firefox ESR as a viewer: a fresh profile, driven over WebDriver
BiDi on loopback (the commands answered by id, as the DevTools protocol's
are). Its pages take the same calls as Chromium's (`evaluate`, `wait_for`),
and a viewport and a screenshot of their own."""

import base64
import json
import os
import re
import subprocess
import tempfile
import time

from .browser import Page, end_browser
from .cdp import CdpError
from .websocket import WebSocket

# A profile that asks nothing and fetches nothing: no first-run pages, no
# plug-in downloads (its H.264 plug-in among them), no reports, and the
# network's state not followed (a namespace with only lo has no route out,
# which would take the browser offline).
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.manage-offline-status": False,
}


class FirefoxPage(Page):
    def __init__(self, browser, context):
        self.browser, self.context = browser, context

    def evaluate(self, expression, timeout=20.0):
        """The value of a script (awaited when it is a promise), as JSON."""
        wrapped = f"(async () => JSON.stringify(await ({expression})))()"
        r = self.browser.call("script.evaluate", {"expression": wrapped, "target": {"context": self.context},
                                                  "awaitPromise": True}, timeout=timeout)
        if r.get("type") == "exception":
            details = r.get("exceptionDetails", {})
            raise CdpError(f"the page threw: {details.get('text') or details}")
        value = r.get("result", {}).get("value")
        return None if value is None else json.loads(value)

    def set_viewport(self, width, height):
        self.browser.call("browsingContext.setViewport",
                          {"context": self.context, "viewport": {"width": width, "height": height}})

    def screenshot(self, path):
        data = self.browser.call("browsingContext.captureScreenshot", {"context": self.context})["data"]
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


class Firefox:
    def __init__(self, binary="/usr/bin/firefox-esr", prefs=None):
        self._profile = tempfile.mkdtemp(prefix="halvern-e2e-firefox-")
        with open(os.path.join(self._profile, "user.js"), "w") as f:
            for name, value in {**PREFS, **(prefs or {})}.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        self._log_path = os.path.join(self._profile, "firefox.log")
        self._log = open(self._log_path, "wb")
        self._proc = subprocess.Popen(
            [binary, "--headless", "--no-remote", "--profile", self._profile, "--remote-debugging-port", "0"],
            stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._next = 0
        self._ws = None
        deadline = time.monotonic() + 60
        url = None
        while url is None:
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise CdpError(f"Firefox did not open its WebDriver BiDi port:\n{self.log_tail()}")
            m = re.search(r"WebDriver BiDi listening on (ws://\S+)", self.log_tail(200))
            url = m and m[1]
            time.sleep(0.05)
        self._ws = WebSocket(url.rstrip("/") + "/session")
        self.call("session.new", {"capabilities": {}})

    def call(self, method, params=None, timeout=20.0):
        self._next += 1
        self._ws.send_text(json.dumps({"id": self._next, "method": method, "params": params or {}}))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CdpError(f"{method}: no answer within {timeout} s")
            self._ws.settimeout(left)
            try:
                text = self._ws.recv_text()
            except TimeoutError:
                continue
            if text is None:
                raise CdpError("Firefox closed the WebDriver BiDi connection")
            reply = json.loads(text)
            if reply.get("id") != self._next:
                continue  # an event: none is subscribed to, none is kept
            if reply.get("type") == "error":
                raise CdpError(f"{method}: {reply.get('error')}: {reply.get('message')}")
            return reply.get("result", {})

    def open(self, url, init_script=None):
        """A new tab on `url`; `init_script` runs in each of its documents
        before the document's own scripts."""
        context = self.call("browsingContext.create", {"type": "tab"})["context"]
        if init_script:
            self.call("script.addPreloadScript", {"functionDeclaration": f"() => {{ {init_script} }}",
                                                  "contexts": [context]})
        self.call("browsingContext.navigate", {"context": context, "url": url, "wait": "complete"}, timeout=60)
        return FirefoxPage(self, context)

    def log_tail(self, lines=40):
        try:
            with open(self._log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        try:
            if self._ws is not None:
                try:
                    self.call("browser.close", timeout=5)
                except (CdpError, OSError):
                    pass
                self._ws.close()
        finally:
            end_browser(self._proc, self._log, self._profile)
