"""json_call_wait against a remote service over TCP, through a client the
server holds: replies, remote errors, time-outs, and the interpreter lock
released while a call waits."""

import json
import threading
import time
import unittest

import kel_rpc
from pykel_support import NO_CONF, JsonPeer, tcp_endpoint

SERVICE = "pykel.json.peer"
peer = None
server = None


def setUpModule():
    global peer, server
    peer = JsonPeer()
    server = kel_rpc.Server("pykel_json_test")
    client = kel_rpc.Client(SERVICE, need_ns=False)
    client.append_endpoint(tcp_endpoint(kel_rpc, peer.port))
    if not server.add_client(client):
        raise RuntimeError("add_client refused")
    if not server.start(NO_CONF):
        raise RuntimeError("server did not start")


def tearDownModule():
    if peer is not None:
        peer.stop()


def call(method, request, option=None, endpoint=None):
    return kel_rpc.json_call_wait(SERVICE, method, request, option or kel_rpc.Option(),
                                  endpoint or kel_rpc.Endpoint())


class JsonCallTest(unittest.TestCase):
    def test_success_returns_compact_json(self):
        self.assertEqual(call("Echo", '{ "a" : [1, 2] , "b": {"c": null} }'),
                         (0, '{"a":[1,2],"b":{"c":null}}'))

    def test_explicit_endpoint(self):
        status, text = call("Echo", '[true, 1.5, "x"]',
                            endpoint=tcp_endpoint(kel_rpc, peer.port))
        self.assertEqual((status, json.loads(text)), (0, [True, 1.5, "x"]))

    def test_non_ascii_comes_back_unescaped(self):
        self.assertEqual(call("Unicode", "{}"), (0, '{"name":"é中"}'))
        self.assertEqual(call("Echo", '{"s": "\\u00e9"}'), (0, '{"s":"é"}'))

    def test_texts_come_back_in_the_librarys_compact_form(self):
        # Sent and echoed texts both take the compact form: no white space,
        # members by key (the last of a repeated key), escapes rewritten,
        # non-ASCII as it is; plain texts and the others alike.
        deep = "[" * 70 + "]" * 70
        cases = [
            ('{"b": 1, "a": {"d": [1, 2], "c": "x"}}', '{"a":{"c":"x","d":[1,2]},"b":1}'),
            ('{"text": "' + "f" * 8000 + '", "index": 0}',
             '{"index":0,"text":"' + "f" * 8000 + '"}'),
            ('{"a": 1, "a": 2}', '{"a":2}'),
            ('"\\u00e9\\ud83d\\ude00\\u001F\\/\\n"', '"\u00e9\U0001F600\\u001f/\\n"'),
            ('{"\\u0062": 1, "a": -0, "c": 123456789012345678901}',
             '{"a":0,"b":1,"c":1.2345678901234568e+20}'),
            (deep, deep),
            ("  []  ", "[]"),
        ]
        for request, expected in cases:
            with self.subTest(request=request[:60]):
                self.assertEqual(call("Echo", request), (0, expected))

    def test_remote_error(self):
        status, text = call("Fail", '{"code": 202, "text": "refused by the peer"}')
        self.assertEqual(status, 1)
        self.assertIn("refused by the peer", text)

    def test_time_out(self):
        option = kel_rpc.Option()
        option.set_timeout_interval(300)
        started = time.monotonic()
        status, text = call("Sleep", '{"ms": 3000}', option)
        self.assertEqual(status, 1)
        self.assertIn("Timeout", text)
        self.assertLess(time.monotonic() - started, 2.5)

    def test_reply_that_is_not_json(self):
        status, text = call("NotJson", "{}")
        self.assertEqual(status, 1)
        self.assertIn("parse", text)

    def test_unknown_service(self):
        status, text = kel_rpc.json_call_wait("pykel.no.such.service", "Echo", "{}",
                                              kel_rpc.Option(), kel_rpc.Endpoint())
        self.assertEqual(status, 1)
        self.assertIn("pykel.no.such.service", text)
        self.assertIn("NoSuchService", text)

    def test_request_that_is_not_json_raises_before_any_call(self):
        with self.assertRaises(RuntimeError):
            call("Echo", "")
        with self.assertRaises(RuntimeError):
            call("Echo", "{\"a\": }")

    def test_lock_released_while_waiting(self):
        # A thread waits 800 ms in a call; meanwhile this thread wakes from a
        # short sleep, which needs the interpreter lock back.
        result = {}
        entered = threading.Event()

        def slow_call():
            entered.set()
            result["reply"] = call("Sleep", '{"ms": 800}')

        worker = threading.Thread(target=slow_call)
        worker.start()
        entered.wait()
        started = time.monotonic()
        time.sleep(0.05)
        woke_after = time.monotonic() - started
        still_calling = worker.is_alive()
        worker.join()
        self.assertTrue(still_calling)
        self.assertLess(woke_after, 0.5)
        self.assertEqual(result["reply"], (0, '{"slept":800}'))

    def test_concurrent_callers(self):
        results = [None] * 16

        def one(i):
            results[i] = call("Echo", json.dumps({"i": i, "pad": "x" * (i * 100)}))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, (status, text) in enumerate(results):
            self.assertEqual(status, 0, text)
            self.assertEqual(json.loads(text), {"i": i, "pad": "x" * (i * 100)})


if __name__ == "__main__":
    unittest.main()
