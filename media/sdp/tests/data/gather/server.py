# Serves page.html on 127.0.0.1:8765 and writes every offer the page posts
# to the folder given as the first argument.
import http.server, os, sys, urllib.parse

out_dir = sys.argv[1]
os.chdir(os.path.dirname(os.path.abspath(__file__)))

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        name = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)['name'][0]
        body = self.rfile.read(int(self.headers['Content-Length']))
        with open(os.path.join(out_dir, os.path.basename(name) + '.sdp'), 'wb') as f:
            f.write(body)
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(('127.0.0.1', 8765), Handler).serve_forever()
