"""The DevTools protocol over one browser connection: commands answered by
id, events kept in order, sessions of attached pages (flattened)."""

import json
import time

from .websocket import WebSocket


class CdpError(Exception):
    pass


class Cdp:
    def __init__(self, ws_url):
        self._ws = WebSocket(ws_url)
        self._next = 0
        self._events = []

    def call(self, method, params=None, session=None, timeout=20.0):
        self._next += 1
        msg = {"id": self._next, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self._ws.send_text(json.dumps(msg))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CdpError(f"{method}: no answer within {timeout} s")
            reply = self._read(left)
            if reply is None:
                continue
            if reply.get("id") == self._next:
                if "error" in reply:
                    raise CdpError(f"{method}: {reply['error'].get('message')}")
                return reply.get("result", {})
            self._events.append(reply)

    def _read(self, timeout):
        self._ws.settimeout(timeout)
        try:
            text = self._ws.recv_text()
        except TimeoutError:
            return None
        if text is None:
            raise CdpError("the browser closed the DevTools connection")
        return json.loads(text)

    def wait_event(self, method, session=None, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self._events):
                if e.get("method") == method and (session is None or e.get("sessionId") == session):
                    return self._events.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise CdpError(f"no {method} within {timeout} s")
            e = self._read(left)
            if e is not None:
                self._events.append(e)

    def events(self, method):
        out = [e for e in self._events if e.get("method") == method]
        self._events = [e for e in self._events if e.get("method") != method]
        return out

    def close(self):
        self._ws.close()
