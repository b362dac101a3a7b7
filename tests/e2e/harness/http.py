"""A static page server on 127.0.0.1 for the viewer pages of the tests."""

import http.server
import threading


class PageServer:
    def __init__(self, pages):
        """`pages`: path -> (content type, bytes)."""
        handler_pages = dict(pages)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = handler_pages.get(self.path.split("?", 1)[0])
                if page is None:
                    self.send_error(404)
                    return
                kind, body = page
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()
