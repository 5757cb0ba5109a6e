"""kel_rpc import, registration, enums, message setters and the module
functions that need no running server."""

import os
import subprocess
import sys
import time
import unittest

import kel_rpc


class ImportTest(unittest.TestCase):
    def test_module_name_and_doc(self):
        self.assertEqual(kel_rpc.__name__, "kel_rpc")
        self.assertEqual(kel_rpc.__doc__, "pykel doc...")

    def test_registered_names(self):
        for name in ("json_call_wait", "encrypt_special", "decrypt_special",
                     "CommunicationType", "ProtocolType", "CompressType", "CallProtocolType",
                     "LoadBalanceType", "SerializeType", "EncryptionType",
                     "gil_scoped_acquire", "gil_scoped_release", "Message", "Endpoint", "Option",
                     "Authenticator", "ClientCodec", "ClientChannel", "kel_rpc_client",
                     "Client", "Server"):
            self.assertTrue(hasattr(kel_rpc, name), name)

    def test_enum_members_stay_in_their_class(self):
        self.assertFalse(hasattr(kel_rpc, "kProtocolDefault"))
        self.assertFalse(hasattr(kel_rpc, "kCommunicationTcp"))

    def test_other_interpreter_release_is_refused(self):
        # The module file carries no ABI tag, so another CPython release
        # loads it and meets the version check.
        other = None
        for candidate in ("/usr/bin/python3", "/root/.pyenv/versions/3.9.18/bin/python3.9"):
            if not os.path.exists(candidate):
                continue
            out = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2])"],
                                 stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
            if out != str(tuple(sys.version_info[:2])):
                other = candidate
                break
        if other is None:
            self.skipTest("no second CPython release on this machine")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(kel_rpc.__file__))
        proc = subprocess.run(
            [other, "-c", "import sys\ntry:\n import kel_rpc\nexcept ImportError as e:\n"
                          " print(e)\n print(sys.version)\n sys.exit(3)\n"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env)
        self.assertEqual(proc.returncode, 3, proc.stderr)
        message, version = proc.stdout.split("\n", 1)
        compiled = "%d.%d" % sys.version_info[:2]
        self.assertEqual(
            message,
            "Python version mismatch: module was compiled for Python %s, but the interpreter "
            "version is incompatible: %s." % (compiled, version.rstrip("\n")))


class EnumTest(unittest.TestCase):
    TABLE = {
        "CommunicationType": [("kCommunicationTcp", 0), ("kCommunicationUdp", 1),
                              ("kCommunicationSsl", 2), ("kCommunicationIpc", 3),
                              ("kCommunicationInproc", 4), ("kCommunicationUds", 5),
                              ("kCommunicationKcp", 6)],
        "ProtocolType": [("kProtocolDefault", 0), ("kProtocolHttp", 1),
                         ("kProtocolHttpInner", 2), ("kProtocolRedis", 3),
                         ("kProtocolDefaultJson", 4), ("kProtocolMemcache", 5),
                         ("kProtocolDummy", 6), ("kProtocolWs", 7), ("kProtocolGateway", 8),
                         ("kProtocolGrpc", 9), ("kProtocolMysql", 10),
                         ("kProtocolDynamicLoad", 99), ("kProtocolDynamic", 100)],
        "CompressType": [("kCompressUndefined", 0), ("kCompressSnappy", 1),
                         ("kCompressZlib", 2), ("kCompressGzip", 3), ("kCompressLz4", 4),
                         ("kCompressNormal", 5)],
        "CallProtocolType": [("kCallProtocolNoLimit", 0), ("kCallProtocolDefault", 1),
                             ("kCallProtocolHttp", 2), ("kCallProtocolHttpInner", 3),
                             ("kCallProtocolDefaultJson", 5), ("kCallProtocolWs", 7),
                             ("kCallProtocolGateway", 8), ("kCallProtocolGrpc", 9)],
        "LoadBalanceType": [("kLoadBalanceUndefined", 0), ("kLoadBalanceRoundRobin", 1),
                            ("kLoadBalanceConsistentHash", 2),
                            ("kLoadBalanceCustomAlwayCall", 3),
                            ("kLoadBalanceWeightedRoundRobin", 4),
                            ("kLoadBalanceRandomized", 5), ("kLoadBalanceLeastActive", 6)],
        "SerializeType": [("kSerializeUndefined", 0), ("kSerializeProtobuf", 1),
                          ("kSerializeJson", 2), ("kSerializeMsgpack", 3)],
        "EncryptionType": [("kEncryptionUndefined", 0), ("kEncryptionDes", 1),
                           ("kEncryptionRsa", 2), ("kEncryptionAes", 3), ("kEncryptionNormal", 4),
                           ("kEncryptionBase64", 5), ("kEncryptionRsaBase64", 6),
                           ("kEncryptionDesBase64", 7), ("kEncryptionAesBase64", 8)],
    }

    def test_members_carry_the_wire_numbers(self):
        for enum_name, members in self.TABLE.items():
            enum = getattr(kel_rpc, enum_name)
            self.assertEqual(len(enum.__members__), len(members), enum_name)
            for name, value in members:
                member = getattr(enum, name)
                self.assertEqual(int(member), value, name)
                self.assertEqual(enum(value), member, name)

    def test_call_protocol_has_no_4_and_no_6(self):
        values = {int(m) for m in kel_rpc.CallProtocolType.__members__.values()}
        self.assertNotIn(4, values)
        self.assertNotIn(6, values)


class MessageTest(unittest.TestCase):
    def test_endpoint_setters(self):
        ep = kel_rpc.Endpoint()
        self.assertIsNone(ep.set_communication_type(kel_rpc.CommunicationType.kCommunicationUds))
        self.assertIsNone(ep.set_ip("/tmp/kel.sock"))
        self.assertIsNone(ep.set_host("localhost"))
        self.assertIsNone(ep.set_port(2 ** 31 - 1))
        self.assertIsNone(ep.set_protocol(kel_rpc.ProtocolType.kProtocolDynamic))
        self.assertIsNone(ep.set_stub_channel_num(3))
        self.assertIsNone(ep.set_is_multi_bind(True))
        self.assertIsNone(ep.set_required_auth(False))
        self.assertIsInstance(ep, kel_rpc.Message)

    def test_option_setters(self):
        opt = kel_rpc.Option()
        calls = [
            ("set_always_service_available", True),
            ("set_compress", kel_rpc.CompressType.kCompressGzip),
            ("set_call_proto", kel_rpc.CallProtocolType.kCallProtocolGrpc),
            ("set_load_balance", kel_rpc.LoadBalanceType.kLoadBalanceLeastActive),
            ("set_channel_key", "key"), ("set_broadcast_topic", "topic"),
            ("set_tracing_key", "x-b3-traceid:1"), ("set_authentication_data", "auth"),
            ("set_forward_service_name", "fwd"), ("set_channel_key_not_reused", True),
            ("set_open_dyeing", True), ("set_open_tracing", False), ("set_relay_mode", True),
            ("set_timeout_interval", 1500), ("set_channel_index", -2 ** 31),
            ("set_no_name_service", True),
            ("set_serialize_type", kel_rpc.SerializeType.kSerializeMsgpack),
            ("set_is_blocked", True), ("set_service_type", 7), ("set_disable_verbose_log", True),
            ("set_encryption_type", kel_rpc.EncryptionType.kEncryptionAesBase64),
            ("set_packet_type", 3), ("set_is_short_connection", True), ("set_retry_count", 2),
        ]
        for name, value in calls:
            self.assertIsNone(getattr(opt, name)(value), name)
        self.assertIsInstance(opt, kel_rpc.Message)

    def test_arguments_of_the_wrong_type_are_refused(self):
        ep = kel_rpc.Endpoint()
        opt = kel_rpc.Option()
        refused = [
            (ep.set_port, 2 ** 31), (ep.set_port, -2 ** 31 - 1), (ep.set_port, "80"),
            (ep.set_protocol, 3), (ep.set_ip, 5),
            (ep.set_communication_type, kel_rpc.ProtocolType.kProtocolHttp),
            (opt.set_timeout_interval, 2 ** 40), (opt.set_compress, 1),
        ]
        for setter, value in refused:
            with self.assertRaises(TypeError, msg="%s(%r)" % (setter.__name__, value)):
                setter(value)

    def test_default_instance_is_called_on_the_class(self):
        for cls in (kel_rpc.Endpoint, kel_rpc.Option):
            first = cls.default_instance()
            self.assertIsInstance(first, cls)
            second = cls.default_instance()
            self.assertIsNot(first, second)
            with self.assertRaises(TypeError):
                cls().default_instance()

    def test_classes_without_constructor(self):
        for cls in (kel_rpc.Message, kel_rpc.Authenticator, kel_rpc.ClientCodec,
                    kel_rpc.ClientChannel, kel_rpc.kel_rpc_client):
            with self.assertRaises(TypeError, msg=cls.__name__):
                cls()

    def test_framework_client_handle_cannot_be_subclassed(self):
        with self.assertRaises(TypeError):
            type("Sub", (kel_rpc.kel_rpc_client,), {})

    def test_lock_guards_are_harmless_from_python(self):
        acquire = kel_rpc.gil_scoped_acquire()
        release = kel_rpc.gil_scoped_release()
        del acquire, release
        self.assertEqual(sum(range(10)), 45)


class CipherTest(unittest.TestCase):
    def test_round_trip(self):
        for text in ("a", "12345678", "hello world", "é中文 text", "x" * 1000):
            enciphered = kel_rpc.encrypt_special(text)
            self.assertNotEqual(enciphered, text)
            self.assertEqual(len(enciphered) % 4, 0)
            self.assertNotIn("\n", enciphered)
            self.assertEqual(kel_rpc.decrypt_special(enciphered), text)

    def test_block_padding(self):
        # DES blocks of 8 bytes, padding always added: 8 plain bytes make 16.
        self.assertEqual(len(kel_rpc.encrypt_special("12345678")), 24)
        self.assertEqual(len(kel_rpc.encrypt_special("1234567")), 12)

    def test_garbage_does_not_raise(self):
        self.assertIsInstance(kel_rpc.decrypt_special("not base64 at all!"), str)


class JsonCallWithoutServerTest(unittest.TestCase):
    def test_request_that_is_not_json_raises(self):
        for text in ("", "{", "{'a': 1}", "[1,]", "{} // comment", "nul"):
            with self.assertRaises(RuntimeError, msg=text):
                kel_rpc.json_call_wait("svc", "m", text, kel_rpc.Option(), kel_rpc.Endpoint())

    def test_server_not_started(self):
        status, text = kel_rpc.json_call_wait("svc", "m", "{}", kel_rpc.Option(),
                                              kel_rpc.Endpoint())
        self.assertEqual(status, 1)
        self.assertIn("server is not started", text)
        self.assertIn("kel.error:ServerNotStarted", text)

    def test_wait_on_a_server_never_started_returns(self):
        started = time.monotonic()
        kel_rpc.Server("pykel_module_test").wait()
        self.assertLess(time.monotonic() - started, 5)

    def test_wrong_argument_types(self):
        with self.assertRaises(TypeError):
            kel_rpc.json_call_wait("svc", "m", "{}", kel_rpc.Endpoint(), kel_rpc.Option())
        with self.assertRaises(TypeError):
            kel_rpc.json_call_wait("svc", "m", "{}", kel_rpc.Option())


class SignatureTest(unittest.TestCase):
    def test_module_functions_show_their_parameter_names_and_types(self):
        self.assertIn("json_call_wait(service: str, method: str, json_text: str, option: ",
                      kel_rpc.json_call_wait.__doc__)
        self.assertIn("-> Tuple[int, str]", kel_rpc.json_call_wait.__doc__)
        self.assertIn("encrypt_special(text: str, /) -> str", kel_rpc.encrypt_special.__doc__)

    def test_parameters_stay_positional(self):
        with self.assertRaises(TypeError):
            kel_rpc.json_call_wait(service="svc", method="m", json_text="{}",
                                   option=kel_rpc.Option(), endpoint=kel_rpc.Endpoint())
        with self.assertRaises(TypeError):
            kel_rpc.encrypt_special(text="x")


class ConsoleColourTest(unittest.TestCase):
    # A line the module logs: the call without a started server.
    SCRIPT = ("import kel_rpc; "
              "kel_rpc.json_call_wait('svc', 'm', '{}', kel_rpc.Option(), kel_rpc.Endpoint())")

    def output(self, env_change, use_terminal):
        env = dict(os.environ)
        env.pop("NO_COLOR", None)
        env.update(env_change)
        command = [sys.executable, "-c", self.SCRIPT]
        if use_terminal:
            # script(1) gives the child a terminal and copies what it wrote.
            command = ["script", "-qec", " ".join(
                "'" + part.replace("'", "'\\''") + "'" for part in command), "/dev/null"]
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=env, timeout=60).stdout

    def test_piped_output_has_no_colour(self):
        out = self.output({}, use_terminal=False)
        self.assertIn(b"server is not started", out)
        self.assertNotIn(b"\x1b[", out)

    def test_a_terminal_gets_colour_unless_no_color_is_set(self):
        coloured = self.output({}, use_terminal=True)
        self.assertIn(b"server is not started", coloured)
        self.assertIn(b"\x1b[", coloured)
        plain = self.output({"NO_COLOR": "1"}, use_terminal=True)
        self.assertIn(b"server is not started", plain)
        self.assertNotIn(b"\x1b[", plain)


if __name__ == "__main__":
    unittest.main()
