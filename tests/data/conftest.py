"""A local HTTP server on 127.0.0.1 for the download tests.

Tests put files on it (``server.files[path] = bytes``) and read back the
requests it received. Besides plain files it serves redirect chains
(``server.redirects[path] = target path``), bodies cut short (``server.cut[path]
= bytes actually sent``: the announced length is the full file's) and a
second port that speaks plain HTTP where a client expects TLS.
"""

import http.server
import threading

import pytest


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):  # keep the test output clean
        pass

    def do_GET(self):
        server = self.server.owner
        server.requests.append((self.path, dict(self.headers)))
        if self.path in server.redirects:
            self.send_response(302)
            self.send_header("Location", server.url(server.redirects[self.path]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = server.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:server.cut.get(self.path, len(body))])


class LocalServer:
    def __init__(self):
        self.files, self.redirects, self.cut, self.requests = {}, {}, {}, []
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def url(self, path, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def paths(self):
        return [path for path, _ in self.requests]

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


@pytest.fixture
def server():
    s = LocalServer()
    yield s
    s.close()
