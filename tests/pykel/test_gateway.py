"""The gateway classes of kel_rpc: GatewayAuthenticator and GatewayClientCodec,
and a Python client that logs in to an independent gateway peer
(tests/rpc/codec/gateway/peers/gateway_peer.py, under Debian's python3) and
makes JSON calls through it."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import kel_rpc
from pykel_support import NO_CONF, PEER_PYTHON, SOURCE_DIR, Collector

SERVICE = "pykel.gateway.peer"
KEY = "0123456789abcdef"
peer = None
port = 0
server = None
client = None
channels = Collector()
workdir = None


def gateway_endpoint(port_number):
    ep = kel_rpc.Endpoint()
    ep.set_communication_type(kel_rpc.CommunicationType.kCommunicationTcp)
    ep.set_ip("127.0.0.1")
    ep.set_port(port_number)
    ep.set_protocol(kel_rpc.ProtocolType.kProtocolGateway)
    ep.set_required_auth(True)
    return ep


def setUpModule():
    global peer, port, server, client, workdir
    workdir = tempfile.TemporaryDirectory()
    port_file = os.path.join(workdir.name, "port")
    env = dict(os.environ, GW_PEER_ENCRYPTION="3", GW_PEER_COMPRESS="1")
    script = os.path.join(SOURCE_DIR, "tests", "rpc", "codec", "gateway", "peers", "gateway_peer.py")
    peer = subprocess.Popen([PEER_PYTHON, script, "serve", port_file], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(port_file) and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(port_file) as f:
        port = int(f.read())
    server = kel_rpc.Server("pykel_gateway_test")
    auth = kel_rpc.GatewayAuthenticator()
    auth.set_auth_data(type_name="kel.rpc.SubscribeReq", auth_data="\x0a\x05login",
                       service_name="behind.Login", method_name="Login", version="1")
    auth.set_encryption_key(KEY)
    auth.set_default_passwd("unused")
    auth.set_passwd(gateway_endpoint(port), "unused")
    client = kel_rpc.Client(SERVICE, need_ns=False, channel_num=1, auth=auth)
    client.set_on_create_channel(lambda channel: channels((type(channel.get_codec()),
                                                           channel.get_codec())))
    client.append_endpoint(gateway_endpoint(port))
    if not server.add_client(client):
        raise RuntimeError("add_client refused")
    if not server.start(NO_CONF):
        raise RuntimeError("server did not start")


def tearDownModule():
    if peer is not None:
        peer.kill()
        peer.wait()
    if workdir is not None:
        workdir.cleanup()


class GatewayClassesTest(unittest.TestCase):
    def test_registered_with_their_bases(self):
        self.assertTrue(issubclass(kel_rpc.GatewayAuthenticator, kel_rpc.Authenticator))
        self.assertTrue(issubclass(kel_rpc.GatewayClientCodec, kel_rpc.ClientCodec))
        with self.assertRaises(TypeError):
            kel_rpc.GatewayClientCodec()

    def test_set_auth_data_version_is_optional(self):
        auth = kel_rpc.GatewayAuthenticator()
        self.assertIsNone(auth.set_auth_data("t", "d", "s", "m"))
        with self.assertRaises(TypeError):
            auth.set_encryption_key(5)


class GatewayLoginTest(unittest.TestCase):
    def test_login_then_json_calls_through_the_gateway(self):
        self.assertTrue(client.sync_auth(gateway_endpoint(port)))
        seen = channels.wait_for(1)
        self.assertIs(seen[0][0], kel_rpc.GatewayClientCodec)
        self.assertIsNone(seen[0][1].set_protocol_head("\x0d"))
        option = kel_rpc.Option()
        option.set_encryption_type(kel_rpc.EncryptionType.kEncryptionDesBase64)
        option.set_compress(kel_rpc.CompressType.kCompressSnappy)
        status, text = kel_rpc.json_call_wait(SERVICE, "Echo", json.dumps({"topic": "py"}), option,
                                              gateway_endpoint(port))
        self.assertEqual(status, 0, text)
        self.assertEqual(json.loads(text), {"topic": "py", "content": "gw:py"})
        status, text = kel_rpc.json_call_wait(SERVICE, "Fail", "{}", kel_rpc.Option(), gateway_endpoint(port))
        self.assertEqual(status, 1)
        self.assertIn("peer refused", text)


if __name__ == "__main__":
    unittest.main()
