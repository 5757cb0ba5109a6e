"""A stand-in for the Consul agent HTTP paths the framework uses.

Usage: consul_stand_in.py DIR [--token TOKEN]
Listens on a free 127.0.0.1 port, writes it to DIR/agent.port and appends
one JSON line per request to DIR/requests.jsonl: method, path, query (a list
of [name, value] pairs), headers (names lower-cased) and body text.

Agent paths:
  PUT /v1/agent/service/register             JSON service document
  PUT /v1/agent/service/deregister/<id>
  PUT /v1/agent/check/pass/service:<id>      500 for an unknown check
  GET /v1/catalog/service/<name>             JSON array of catalog rows
  GET /v1/catalog/services                   JSON object name -> tags
Like the agent, an HTTP/1.1 request without Host gets 400, and with --token
every request must carry "Authorization: Bearer TOKEN" (else 403).

Test control (not recorded):
  POST /_stand_in/script  {"method", "path", "status", "body", "times"}:
      the next `times` requests of that method and path (exact, or a prefix
      when it ends with "*") get that status and raw body instead.
  POST /_stand_in/row     one raw catalog row appended to the catalog.
Runs until killed.
"""
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

LOCK = threading.Lock()
SERVICES = {}   # id -> registration document
EXTRA_ROWS = []  # raw rows added by the test
SCRIPTS = []    # scripted answers, first match wins
STATE = {"dir": ".", "token": "", "index": 1}


def record(entry):
    with LOCK:
        with open(os.path.join(STATE["dir"], "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def scripted(method, path):
    with LOCK:
        for script in SCRIPTS:
            want = script["path"]
            hit = path.startswith(want[:-1]) if want.endswith("*") else path == want
            if script["method"] == method and hit and script["times"] > 0:
                script["times"] -= 1
                return script["status"], script.get("body", "")
    return None


def catalog_rows(name):
    rows = []
    with LOCK:
        for doc in SERVICES.values():
            if doc.get("Name") != name:
                continue
            rows.append({
                "ID": "stand-in-node-id",
                "Node": "stand-in",
                "Address": "127.0.0.1",
                "ServiceID": doc.get("ID", ""),
                "ServiceName": doc.get("Name", ""),
                "ServiceTags": doc.get("Tags", []),
                "ServiceAddress": doc.get("Address", ""),
                "ServicePort": doc.get("Port", 0),
                "ServiceMeta": doc.get("Meta", {}),
            })
        rows.extend(row for row in EXTRA_ROWS
                    if not isinstance(row, dict) or row.get("ServiceName") == name)
    return rows


class Agent(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def reply(self, status, body="", content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Consul-Index", str(STATE["index"]))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def handle_any(self, method):
        parts = urlsplit(self.path)
        body = self.body()
        if parts.path.startswith("/_stand_in/"):
            return self.control(parts.path, body)
        record({
            "method": method,
            "path": parts.path,
            "query": parse_qsl(parts.query, keep_blank_values=True),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        })
        if self.request_version == "HTTP/1.1" and "Host" not in self.headers:
            return self.reply(400, "missing required Host header", "text/plain")
        if STATE["token"] and self.headers.get("Authorization") != "Bearer " + STATE["token"]:
            return self.reply(403, "ACL not found", "text/plain")
        answer = scripted(method, parts.path)
        if answer is not None:
            return self.reply(answer[0], answer[1], "text/plain")
        return self.agent(method, parts.path, body)

    def agent(self, method, path, body):
        if method == "PUT" and path == "/v1/agent/service/register":
            try:
                doc = json.loads(body)
            except ValueError:
                return self.reply(400, "Request decode failed", "text/plain")
            if not isinstance(doc, dict) or not doc.get("Name"):
                return self.reply(400, "Missing service name", "text/plain")
            with LOCK:
                SERVICES[doc.get("ID") or doc["Name"]] = doc
                STATE["index"] += 1
            return self.reply(200)
        prefix = "/v1/agent/service/deregister/"
        if method == "PUT" and path.startswith(prefix):
            with LOCK:
                gone = SERVICES.pop(path[len(prefix):], None)
                STATE["index"] += 1
            return self.reply(200) if gone is not None else self.reply(404, "Unknown service ID", "text/plain")
        prefix = "/v1/agent/check/pass/service:"
        if method == "PUT" and path.startswith(prefix):
            with LOCK:
                known = path[len(prefix):] in SERVICES
            return self.reply(200) if known else self.reply(500, "Unknown check ID", "text/plain")
        prefix = "/v1/catalog/service/"
        if method == "GET" and path.startswith(prefix):
            return self.reply(200, json.dumps(catalog_rows(path[len(prefix):])))
        if method == "GET" and path == "/v1/catalog/services":
            with LOCK:
                names = {doc["Name"]: doc.get("Tags", []) for doc in SERVICES.values()}
            return self.reply(200, json.dumps(names))
        return self.reply(404, "no such path", "text/plain")

    def control(self, path, body):
        doc = json.loads(body)
        with LOCK:
            if path == "/_stand_in/script":
                doc.setdefault("times", 1)
                SCRIPTS.append(doc)
            elif path == "/_stand_in/row":
                EXTRA_ROWS.append(doc)
            else:
                return self.reply(404)
        return self.reply(200)

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_POST(self):
        self.handle_any("POST")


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
    # The test process may hand down a blocked SIGTERM; the stand-in must
    # end on it.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    STATE["dir"] = sys.argv[1]
    if len(sys.argv) > 3 and sys.argv[2] == "--token":
        STATE["token"] = sys.argv[3]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Agent)
    server.daemon_threads = True
    temporary = os.path.join(STATE["dir"], "agent.port.tmp")
    with open(temporary, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(temporary, os.path.join(STATE["dir"], "agent.port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
