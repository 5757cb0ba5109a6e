"""The server's worker-pool switches reach the framework from Python: through
the configuration file given to Server.start, and through the Server's own
setters, which hold whatever the file says. Each case runs in a process of
its own (the server is process-wide and starts once)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from pykel_support import NO_CONF, JsonPeer

# Started by the tests in a fresh interpreter: makes a server with the given
# settings, counts the threads its start adds, then has the peer push three
# topic messages on the client's one connection and reports on which threads
# the channel callback and the topic callbacks ran.
CHILD = r"""
import json, os, sys, threading
import kel_rpc
from pykel_support import Collector, tcp_endpoint

port, conf, setters = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
result_path = sys.argv[4]

def threads():
    return len(os.listdir("/proc/self/task"))

server = kel_rpc.Server("pykel_thread_settings")
for name, flag in setters.items():
    getattr(server, name)(flag)
client = kel_rpc.Client("pykel.threads.peer", need_ns=False)
channel_threads = []
client.set_on_create_channel(lambda channel: channel_threads.append(threading.get_ident()))
client.append_endpoint(tcp_endpoint(kel_rpc, port))
got = Collector()
client.register_cb("news", got)
assert server.add_client(client)
before = threads()
assert server.start(conf)
added = threads() - before
status, text = kel_rpc.json_call_wait("pykel.threads.peer", "Push",
                                      json.dumps({"topic": "news", "count": 3, "prefix": "n"}),
                                      kel_rpc.Option(), kel_rpc.Endpoint())
assert status == 0, text
assert len(got.wait_for(3)) == 3
# Into a file of its own: the framework's threads log to standard output at
# the same time, and their lines could break into a result printed there.
with open(result_path + ".part", "w") as f:
    json.dump({"added": added, "channel": channel_threads, "push": sorted(got.threads)}, f)
os.rename(result_path + ".part", result_path)
"""

# The threads a started server always adds here: its main event pool (2),
# its metrics event pool (1) and the verbose-log pool (1). Every pool on top
# of these has at least one thread.
BASE_THREADS = 4


def run_child(port, conf, setters):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(os.path.abspath(__file__)),
                                                    env.get("PYTHONPATH", "")) if p)
    with tempfile.TemporaryDirectory() as folder:
        result_path = os.path.join(folder, "result.json")
        out = subprocess.run([sys.executable, "-c", CHILD, str(port), conf, json.dumps(setters),
                              result_path],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True, timeout=120)
        if out.returncode != 0 or not os.path.exists(result_path):
            raise AssertionError("child failed (%d): %s" % (out.returncode, out.stdout))
        with open(result_path) as f:
            return json.load(f)


class ThreadSettingsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = JsonPeer()
        cls.folder = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.folder.cleanup()

    def conf_file(self, name, text):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_pools_follow_the_file_and_the_setters(self):
        off = "[rpc]\ndisable_client_multi_thread_cb=1\ndisable_service_multi_thread_cb=1\n"
        # Written with spaces around "=", the keys are other keys: the file
        # turns nothing off, and the setters must still do.
        spaced = "[rpc]\ndisable_client_multi_thread_cb = 1\ndisable_service_multi_thread_cb = 1\n"
        on = "[rpc]\ndisable_client_multi_thread_cb=0\ndisable_service_multi_thread_cb=0\n"
        both_off = {"set_disable_client_multi_thread_cb": True,
                    "set_disable_service_multi_thread_cb": True}
        cases = [
            # (name, configuration, setters, client pool expected, any pool expected)
            ("defaults", NO_CONF, {}, True, True),
            ("file turns both off", self.conf_file("off.ini", off), {}, False, False),
            ("spaced file keys are not the settings", self.conf_file("spaced.ini", spaced), {},
             True, True),
            ("setters without a file", NO_CONF, both_off, False, False),
            ("setters over a file that says on", self.conf_file("on.ini", on), both_off,
             False, False),
            ("setters over a spaced file", self.conf_file("spaced2.ini", spaced), both_off,
             False, False),
            ("setter turns the client pool off only", NO_CONF,
             {"set_disable_client_multi_thread_cb": True}, False, True),
            ("setter turns a file's off back on", self.conf_file("off2.ini", off),
             {"set_disable_client_multi_thread_cb": False,
              "set_disable_service_multi_thread_cb": False}, True, True),
        ]
        for name, conf, setters, client_pool, any_pool in cases:
            with self.subTest(name):
                result = run_child(self.peer.port, conf, setters)
                self.assertEqual(len(result["channel"]), 1, result)
                channel_thread = result["channel"][0]
                if client_pool:
                    # Pushes go from the connection's I/O thread to a pool worker.
                    self.assertNotIn(channel_thread, result["push"], result)
                else:
                    # Without the pool they run on the I/O thread itself.
                    self.assertEqual(result["push"], [channel_thread], result)
                if any_pool:
                    self.assertGreater(result["added"], BASE_THREADS, result)
                else:
                    self.assertEqual(result["added"], BASE_THREADS, result)


if __name__ == "__main__":
    unittest.main()
