"""Local HTTP and HTTPS server for the download tests.

Usage: fixture_server.py ROOT [CERT KEY]. Serves on 127.0.0.1 (ephemeral ports) and prints
"HTTP_PORT HTTPS_PORT" (HTTPS_PORT 0 without a certificate) on one line. Exits when its standard input
reaches end of file (the test process is gone) or after two minutes at the latest.

Routes:
  /file/NAME      200 with the bytes of ROOT/NAME
  /redirect/NAME  302 to /file/NAME
  /gzip/NAME      200 with the bytes of ROOT/NAME compressed, sent with "Content-Encoding: gzip"
  /missing        404 with a short body
  /empty          200 with an empty body
  /drop           200 announcing 1 MB, sends 10 kB, then closes the connection
"""
import gzip
import http.server
import os
import ssl
import sys
import threading

ROOT = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path.startswith("/file/"):
            name = os.path.basename(path[len("/file/"):])
            try:
                with open(os.path.join(ROOT, name), "rb") as f:
                    body = f.read()
            except OSError:
                return self._send(404, b"no such file\n")
            return self._send(200, body)
        if path.startswith("/gzip/"):
            name = os.path.basename(path[len("/gzip/"):])
            try:
                with open(os.path.join(ROOT, name), "rb") as f:
                    body = gzip.compress(f.read())
            except OSError:
                return self._send(404, b"no such file\n")
            return self._send(200, body, headers=[("Content-Encoding", "gzip")])
        if path.startswith("/redirect/"):
            return self._send(302, headers=[("Location", "/file/" + path[len("/redirect/"):])])
        if path == "/missing":
            return self._send(404, b"not here\n")
        if path == "/empty":
            return self._send(200)
        if path == "/drop":
            self.send_response(200)
            self.send_header("Content-Length", str(1_000_000))
            self.end_headers()
            self.wfile.write(b"x" * 10_000)
            self.wfile.flush()
            self.close_connection = True
            return
        return self._send(404, b"unknown route\n")


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    serve(http_server)
    https_port = 0
    if len(sys.argv) >= 4:
        https_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        https_server.socket = ctx.wrap_socket(https_server.socket, server_side=True)
        https_port = https_server.server_address[1]
        serve(https_server)
    print(http_server.server_address[1], https_port, flush=True)
    done = threading.Event()

    def watch_stdin():
        sys.stdin.buffer.read()
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(120)


if __name__ == "__main__":
    main()
