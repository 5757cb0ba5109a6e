"""The Client and Server wrappers: hand-over of clients, topic callbacks on
framework threads (pushes on client channels), channel callbacks, and the
refusals the wrappers make themselves."""

import base64
import json
import threading
import time
import unittest

import kel_rpc
from pykel_support import NO_CONF, Collector, JsonPeer, tcp_endpoint

SERVICE = "pykel.wrapper.peer"
peer = None
server = None
client = None


def setUpModule():
    global peer, server, client
    peer = JsonPeer()
    server = kel_rpc.Server("pykel_wrapper_test")
    client = kel_rpc.Client(SERVICE, need_ns=False)
    client.append_endpoint(tcp_endpoint(kel_rpc, peer.port))
    if not server.add_client(client):
        raise RuntimeError("add_client refused")
    if not server.start(NO_CONF):
        raise RuntimeError("server did not start")


def tearDownModule():
    if peer is not None:
        peer.stop()


def call(method, request, service=SERVICE):
    return kel_rpc.json_call_wait(service, method, json.dumps(request), kel_rpc.Option(),
                                  kel_rpc.Endpoint())


def push(topic, count, **extra):
    request = dict(topic=topic, count=count, **extra)
    status, text = call("Push", request)
    if status != 0:
        raise AssertionError(text)


def b64(text):
    return base64.b64encode(text.encode()).decode()


class ClientTopicCallbackTest(unittest.TestCase):
    def test_push_reaches_callback_on_a_framework_thread(self):
        got = Collector()
        client.register_cb("news", got)
        push("news", 5, prefix="n")
        self.assertEqual(got.wait_for(5), [b64("n%d" % i) for i in range(5)])
        self.assertNotIn(threading.get_ident(), got.threads)

    def test_payload_is_the_message_bytes_in_base64(self):
        got = Collector()
        client.register_cb("payload", got)
        # "demo.News" has nine characters: the head length is 10.
        push("payload", 1, prefix="abc")
        push("payload", 1, empty=True)
        self.assertEqual(got.wait_for(2), ["YWJjMA==", ""])

    def test_registering_a_name_twice_keeps_the_first_callable(self):
        first, second = Collector(), Collector()
        client.register_cb("dup", first)
        client.register_cb("dup", second)
        push("dup", 2)
        self.assertEqual(len(first.wait_for(2)), 2)
        time.sleep(0.1)
        self.assertEqual(second.items, [])

    def test_unregistered_name_can_be_registered_again(self):
        first, second = Collector(), Collector()
        client.register_cb("again", first)
        push("again", 1)
        self.assertEqual(len(first.wait_for(1)), 1)
        client.unregister_cb("again")
        client.register_cb("again", second)
        push("again", 1, prefix="b")
        self.assertEqual(second.wait_for(1), [b64("b0")])
        self.assertEqual(len(first.items), 1)

    def test_unregistered_name_receives_nothing(self):
        got = Collector()
        client.register_cb("gone", got)
        client.unregister_cb("gone")
        client.unregister_cb("never.registered")
        push("gone", 2)
        time.sleep(0.1)
        self.assertEqual(got.items, [])

    def test_exception_in_callback_is_contained(self):
        calls = []

        def boom(text):
            calls.append(text)
            raise ValueError("callback failure " + text)

        client.register_cb("boom", boom)
        push("boom", 3)
        deadline = time.monotonic() + 10
        while len(calls) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(calls), 3)
        # The framework threads survived: later pushes still arrive.
        got = Collector()
        client.register_cb("after.boom", got)
        push("after.boom", 2)
        self.assertEqual(len(got.wait_for(2)), 2)

    def test_callbacks_run_while_another_thread_is_inside_a_call(self):
        got = Collector()
        client.register_cb("busy", got)
        slow = {}

        def slow_call():
            slow["reply"] = call("Sleep", {"ms": 2000})
            slow["done"] = time.monotonic()

        sleeper = threading.Thread(target=slow_call)
        sleeper.start()
        time.sleep(0.1)
        pusher = threading.Thread(target=push, args=("busy", 200))
        pusher.start()
        items = got.wait_for(200)
        all_in = time.monotonic()
        pusher.join()
        sleeper.join()
        self.assertEqual(len(items), 200)
        self.assertLess(all_in, slow["done"])
        self.assertEqual(slow["reply"], (0, '{"slept":2000}'))

    def test_registering_while_messages_are_dispatched(self):
        got = Collector()
        client.register_cb("stress", got)
        pusher = threading.Thread(target=push, args=("stress", 500))
        pusher.start()
        for i in range(200):
            client.register_cb("stress.other.%d" % i, lambda text: None)
            client.unregister_cb("stress.other.%d" % i)
        pusher.join()
        self.assertEqual(len(got.wait_for(500)), 500)


class ServerTopicCallbackTest(unittest.TestCase):
    def test_decoded_message_no_one_took_reaches_the_server_callback(self):
        got = Collector()
        server.register_cb("srv.topic", got)
        push("srv.topic", 2, known=True, prefix="k")
        items = [json.loads(t) for t in got.wait_for(2)]
        self.assertEqual([i["type_name"] for i in items], ["k0", "k1"])
        # Unset fields are written; bytes fields raw, so the byte that is not
        # UTF-8 arrives as a surrogate escape.
        self.assertEqual(items[0]["is_last"], False)
        self.assertEqual(items[0]["serialized_data"], "raw\udcffbytes")
        self.assertNotIn(threading.get_ident(), got.threads)

    def test_server_names_can_be_unregistered(self):
        got = Collector()
        server.register_cb("srv.gone", got)
        server.unregister_cb("srv.gone")
        push("srv.gone", 1, known=True)
        time.sleep(0.1)
        self.assertEqual(got.items, [])


class HandOverTest(unittest.TestCase):
    def test_refused_client_is_forgotten(self):
        duplicate = kel_rpc.Client(SERVICE, need_ns=False)
        self.assertIsInstance(duplicate.get(), kel_rpc.kel_rpc_client)
        self.assertFalse(server.add_client(duplicate))
        # The server destroyed the client: the wrapper acts as one without.
        self.assertIsNone(duplicate.get())
        duplicate.append_endpoint(tcp_endpoint(kel_rpc, peer.port))
        duplicate.register_cb("x", lambda text: None)
        duplicate.unregister_cb("x")
        duplicate.subscribe("x")
        duplicate.unsubscribe("x")
        duplicate.set_used_verbose_log(True)
        duplicate.set_on_create_channel(lambda channel: None)
        self.assertFalse(duplicate.sync_auth())
        self.assertFalse(server.add_client(duplicate))
        # The first client of that name still answers.
        self.assertEqual(call("Echo", {"still": "there"}), (0, '{"still":"there"}'))

    def test_second_special_client_is_refused(self):
        special = kel_rpc.Client("pykel.special.one", need_ns=False)
        self.assertTrue(server.add_client(special, is_special=True))
        other = kel_rpc.Client("pykel.special.two", need_ns=False)
        self.assertFalse(server.add_client(stub=other, is_special=True))
        self.assertIsNone(other.get())

    def test_missing_client_and_service_are_refused(self):
        self.assertFalse(server.add_client(None))
        self.assertFalse(server.add_service(None))

    def test_channel_number_range(self):
        for bad in (0, -1, 64):
            with self.assertRaises(RuntimeError):
                kel_rpc.Client("pykel.bad.channels", channel_num=bad)
        kel_rpc.Client("pykel.max.channels", False, 63, 70,
                       kel_rpc.LoadBalanceType.kLoadBalanceRandomized, None)

    def test_wrapper_that_still_owns_its_client_destroys_it(self):
        owned = kel_rpc.Client("pykel.owned", need_ns=False, channel_num=2)
        owned.append_endpoint(tcp_endpoint(kel_rpc, peer.port))
        owned.register_cb("owned.topic", lambda text: None)
        del owned

    def test_start_again_returns_true(self):
        self.assertTrue(server.start(NO_CONF))
        self.assertTrue(server.start(conf=NO_CONF, is_auto_set_ps=False, is_auto_set_ns=False))

    def test_second_server_wrapper_shares_the_server(self):
        other = kel_rpc.Server(instance_name="another_name")
        other.set_log_dir(is_console_log=True, log_dir="")
        self.assertTrue(other.start(NO_CONF))
        self.assertIsNone(other.subscribe("pykel.topic"))
        self.assertIsNone(other.unsubscribe(topic="pykel.topic", group_id="g"))

    def test_client_subscriptions(self):
        self.assertIsNone(client.subscribe("pykel.sub"))
        self.assertIsNone(client.unsubscribe("pykel.sub"))
        self.assertEqual(call("Echo", {}), (0, "{}"))


class ChannelCallbackTest(unittest.TestCase):
    def test_new_channel_reaches_the_callback(self):
        seen = []

        def on_channel(channel):
            seen.append((type(channel), type(channel.get_codec()), threading.get_ident()))

        fresh = kel_rpc.Client("pykel.channel.peer", need_ns=False)
        fresh.set_on_create_channel(on_channel)
        fresh.append_endpoint(tcp_endpoint(kel_rpc, peer.port))
        self.assertTrue(server.add_client(fresh))
        self.assertEqual(call("Echo", {"c": 1}, service="pykel.channel.peer"), (0, '{"c":1}'))
        deadline = time.monotonic() + 10
        while not seen and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(seen), 1)
        channel_type, codec_type, thread = seen[0]
        self.assertIs(channel_type, kel_rpc.ClientChannel)
        self.assertIs(codec_type, kel_rpc.ClientCodec)
        self.assertNotEqual(thread, threading.get_ident())

    def test_sync_auth_without_endpoints_requiring_it(self):
        self.assertTrue(client.sync_auth())
        self.assertTrue(client.sync_auth(ep=kel_rpc.Endpoint()))
        self.assertTrue(client.sync_auth(tcp_endpoint(kel_rpc, peer.port)))


if __name__ == "__main__":
    unittest.main()
