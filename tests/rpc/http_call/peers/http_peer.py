"""HTTP peer of the http_call tests: python3's http.server on a free
loopback port (TLS when given a certificate), printing "port <n>" once it
listens.

Routes:
  /echo...          200, JSON of what arrived: method, path, query, headers
                    (names as sent, in order), body
  /gzip             200, a gzip-compressed text with Content-Encoding: gzip
  /chunked          200, a chunked body whose first chunk holds "0\\r\\n\\r\\n"
  /until-close      an HTTP/1.0 reply without length, ended by closing
  /status/<n>       status n with the body "status <n>"
  /slow/<ms>        200 after sleeping <ms> milliseconds, body "slow <ms>"
"""

import argparse
import gzip
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stdout.write("peer: " + (fmt % args) + "\n")
        sys.stdout.flush()

    def _reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        body = self._body()
        if url.path.startswith("/echo"):
            seen = {
                "method": self.command,
                "path": url.path,
                "query": urllib.parse.parse_qs(url.query),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "version": self.request_version,
            }
            self._reply(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        elif url.path == "/gzip":
            self._reply(200, gzip.compress(b"zipped text " * 50),
                        [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])
        elif url.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"A0\r\n\r\nB", b"-middle-", b"end"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/until-close":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nread until the peer closes")
            self.close_connection = True
        elif url.path.startswith("/status/"):
            status = int(url.path.split("/")[2])
            self._reply(status, ("status %d" % status).encode())
        elif url.path.startswith("/slow/"):
            ms = int(url.path.split("/")[2])
            time.sleep(ms / 1000.0)
            self._reply(200, ("slow %d" % ms).encode())
        else:
            self._reply(404, b"no route")

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


def exit_with_parent():
    """Ends this peer once the test process that started it is gone (a test
    program that ends without stopping its peers leaves none behind)."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    exit_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
