"""Cross-language wire checks of the schemas.

python3-protobuf classes generated from the same .proto files decode the bytes
the C++ classes write and the C++ classes decode Python's bytes (through the
C++ peer tests/rpc/protocol/peers/proto_wire_peer.cpp); `protoc --decode_raw`
sees the same fields in both; and a standard gRPC health peer reads our
HealthCheckResponse although our status enum has another name.
"""

import glob
import importlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory, text_format

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("KEL_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BINARY_DIR = os.environ.get("KEL_BINARY_DIR", "")
PEER = os.path.join(BINARY_DIR, "tests", "rpc", "protocol", "proto_wire_peer")
INCLUDES = [os.path.join(SOURCE_DIR, "rpc", "protocol"), os.path.join(SOURCE_DIR, "rpc", "multicast")]
SCHEMAS = sorted(glob.glob(os.path.join(INCLUDES[0], "*.proto"))) + [os.path.join(INCLUDES[1], "multicast_raw.proto")]

# One richly filled message per schema file, in text format (read by both sides).
SAMPLES = [
    ("kel.rpc.Option", r'''
        always_service_available: true  compress: kCompressGzip  call_proto: kCallProtocolDefaultJson
        load_balance: kLoadBalanceCustomAlwayCall  channel_key: "user-42"  channel_key_not_reused: true
        broadcast_topic: "default.topic.always_consistent"  open_dyeing: true  open_tracing: true
        tracing_key: "b3-key"  authentication_data: "caf\303\251"  relay_mode: true  timeout_interval: -1
        channel_index: 3  no_name_service: true  serialize_type: kSerializeJson  is_blocked: true
        service_type: 6  disable_verbose_log: true  encryption_type: kEncryptionAesBase64  packet_type: 7
        forward_service_name: "rpc.gateway"  is_short_connection: true  retry_count: -1'''),
    ("kel.rpc.ChannelData", r'''
        method_type: 1  service_name: "svc"  method_name: "default.topic.always_consistent"  channel_key: "k"
        endpoint { communication_type: kCommunicationUds  ip: "/tmp/kel.sock"  protocol: kProtocolDynamic
                   stub_channel_num: 4  is_multi_bind: true  required_auth: true  host: "h" }
        process_id: 18446744073709551615'''),
    ("kel.rpc.WebsocketMessage", r'''
        id: 3000000010  method_name: "echo"  tracing_key: "t"  authentication_data: "a"  is_last: true
        error: "{\"code\":202,\"message\":\"subscribe failed!\"}"'''),
    ("kel.rpc.MetaData", r'''
        is_last: true  compress_type: kCompressSnappy  serialize_type: kSerializeProtobuf  id: 3000000021
        method_name: "m"  tracing_key: "t"  authentication_data: "a"  disable_verbose_log: true
        encryption_type: kEncryptionDes  is_push: true  stream_id: 5  is_close_connection: true  is_auth: true
        service_name: "s"  method_type: -2  packet_type: 4294967295  channel_key: "c"  service_type: -1
        is_forward: true  method_suffix: "x"'''),
    ("kel.rpc.RpcMessage", r'''
        is_last: true
        request { id: 3000000000  service_name: "svc"  method_name: "m"  serialized_request: "\000\377\001"
                  tracing_key: "t"  authentication_data: "pw"  type_name: "kel.rpc.SubscribeReq" }
        compress_type: kCompressNormal  serialize_type: kSerializeJson  encryption_type: kEncryptionNormal
        push_topic_name: "topic"  from: "server"  pack_time: 1700000000123456  push_topic_suffix: "sfx"'''),
    ("kel.rpc.Response", r'''
        id: 7  error { code: -7  message: "\377 bad" }  tracing_key: "t"'''),
    ("kel.rpc.http.HttpRequest", r'''
        version: "1.1"  method: "POST"  path: "/metrics_push"
        params { key: "b" value: "2" }  params { key: "a" value: "1" }
        headers { key: "Kel-ID" value: "12" }  headers { key: "Accept-Encoding" value: "gzip" }
        body: "\037\213\010\000"  id: "12"'''),
    ("kel.rpc.gw.GatewayRpcMessage", r'''
        response_meta { error_code: 100  error_text: "\377"  is_last: true  context_id: "00012"
                        service_name: "s"  method_name: "m"  pack_time: 1 }
        serialized_data: "{}"  packet_type: 8  protocol_type: 1  compress_type: 3  encryption_type: 4'''),
    ("kel.rpc.gw.ProtocolConfirmRsp", r'''
        protocol_type: RSA_AES  protocol_content: "-----BEGIN PUBLIC KEY-----"  compress_type: 2
        encryption_type: 3'''),
    ("kel.rpc.monitor.QueryDirInfoDetailsRsp", r'''
        dir: "logs/\351t\351"
        files { file_name: "a\377.log"  md5: "d41d8cd98f00b204e9800998ecf8427e"  file_size: 1048575
                file_type: 3  created_stamp: 1700000000  modified_stamp: 1700000000  dir: "/var/\351" }
        files { file_name: "b.log"  file_size: 1048576  file_type: 1 }'''),
    ("kel.rpc.monitor.DownloadFileRsp", r'''
        file_name: "data.zip"  absolute_path: "/opt/\377/data.zip"  md5: "0123456789abcdef0123456789abcdef"
        offset: 204801  file_size: 204801  buffer_length: 1  buffer: "\000"'''),
    ("kel.rpc.monitor.LogDataPush", r'''
        file_name: "server"  log_type: 4  content: "\377\376 crash"  server_name: "srv"
        stamps: "2024-01-02 03:04:05.  7 89"'''),
    ("kel.rpc.name_service.QueryServiceListRsp", r'''
        service_infos { endpoint { ip: "127.0.0.1" port: 9000 protocol: kProtocolGateway }
                        update_time: 1  service_name: "svc"  service_type: 2  service_group: "g"
                        status: kStatusDelete  weight: 4294967301  provider_type: kProviderPy
                        service_version: "kel:1.6.0"  start_time: "20240102 03:04:05.006"
                        process_id: 4242  unique_key: "u" }
        service_infos { service_name: "svc" }'''),
    ("kel.rpc.name_service.KeepaliveInfoReq", r'''
        service_name: "svc"  endpoint { ip: "127.0.0.1" port: 9000 }  weight: 1
        service_version: "kel:1.6.0"  start_time: "20240102 03:04:05.006"  process_id: 77'''),
    ("kel.rpc.daemon.QueryNodeRsp", r'''
        content: "\000\377raw"  server_name: "srv"  process_id: 1  start_time: "20240102 03:04:05.006"
        command_line: "-f conf.ini -k"'''),
    ("kel.rpc.multicast.MulticastMeta", r'''
        topic_name: "topic.push.endpoint.svc"  topic_suffix: "s"  keywords: "k1 k2"'''),
    ("grpc.health.v1.HealthCheckResponse", "status: SERVING"),
]


def run(args, data=b""):
    result = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (args, result.returncode, result.stderr.decode(errors="replace")))
    return result.stdout


def top_level_numbers(raw_text):
    return {int(m.group(1)) for m in re.finditer(r"^(\d+)[: ]", raw_text, re.MULTILINE)}


class WireInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(PEER, os.X_OK):
            raise AssertionError("C++ peer not built: %s (KEL_BINARY_DIR=%r)" % (PEER, BINARY_DIR))
        cls.protoc = shutil.which("protoc")
        if cls.protoc is None:
            raise AssertionError("protoc not found")
        cls.tmp = tempfile.mkdtemp(prefix="kel_wire_")
        args = [cls.protoc, "--python_out=" + cls.tmp]
        for include in INCLUDES:
            args += ["-I", include]
        run(args + SCHEMAS)
        sys.path.insert(0, cls.tmp)
        cls.modules = {}
        for schema in SCHEMAS:
            stem = os.path.splitext(os.path.basename(schema))[0]
            module = importlib.import_module(stem + "_pb2")
            cls.modules[module.DESCRIPTOR.name] = module

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "tmp", None):
            sys.path.remove(cls.tmp)
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def message_class(self, full_name):
        desc = descriptor_pool.Default().FindMessageTypeByName(full_name)
        obj = self.modules[desc.file.name]
        for part in full_name[len(desc.file.package) + 1:].split("."):
            obj = getattr(obj, part)
        return obj

    def test_every_schema_file_has_a_sample(self):
        files = {descriptor_pool.Default().FindMessageTypeByName(name).file.name for name, _ in SAMPLES}
        self.assertEqual(files, set(self.modules))

    def test_cpp_generated_pool_holds_every_message_python_knows(self):
        expected = set()

        def walk(desc):
            expected.add(desc.full_name)
            for nested in desc.nested_types:
                walk(nested)

        for module in self.modules.values():
            for desc in module.DESCRIPTOR.message_types_by_name.values():
                walk(desc)
        listed = run([PEER, "names"] + sorted(self.modules)).decode().split()
        self.assertEqual(set(listed), expected)
        self.assertEqual(len(listed), len(expected))

    def test_python_decodes_cpp_bytes_and_writes_the_same_bytes(self):
        for name, text in SAMPLES:
            with self.subTest(type=name):
                cls = self.message_class(name)
                expected = text_format.Parse(text, cls())
                cpp_bytes = run([PEER, "encode", name], text.encode())
                self.assertEqual(cls.FromString(cpp_bytes), expected)
                self.assertEqual(cpp_bytes, expected.SerializeToString(deterministic=True))

    def test_cpp_decodes_python_bytes(self):
        for name, text in SAMPLES:
            with self.subTest(type=name):
                cls = self.message_class(name)
                sent = text_format.Parse(text, cls())
                printed = run([PEER, "decode", name], sent.SerializeToString(deterministic=True))
                self.assertEqual(text_format.Parse(printed.decode(), cls()), sent)

    def test_decode_raw_sees_the_same_fields(self):
        for name, text in SAMPLES:
            with self.subTest(type=name):
                sent = text_format.Parse(text, self.message_class(name)())
                cpp_raw = run([self.protoc, "--decode_raw"], run([PEER, "encode", name], text.encode())).decode()
                py_raw = run([self.protoc, "--decode_raw"], sent.SerializeToString(deterministic=True)).decode()
                self.assertEqual(cpp_raw, py_raw)
                self.assertEqual(top_level_numbers(cpp_raw), {f.number for f, _ in sent.ListFields()})

    def test_standard_health_peer_reads_our_health_response(self):
        desc_set = os.path.join(self.tmp, "health.desc")
        peers = os.path.join(HERE, "peers")
        run([self.protoc, "--descriptor_set_out=" + desc_set, "-I", peers, os.path.join(peers, "health.proto")])
        with open(desc_set, "rb") as f:
            files = descriptor_pb2.FileDescriptorSet.FromString(f.read())
        pool = descriptor_pool.DescriptorPool()
        for file_proto in files.file:
            pool.Add(file_proto)
        public_desc = pool.FindMessageTypeByName("grpc.health.v1.HealthCheckResponse")
        public_cls = message_factory.MessageFactory(pool).GetPrototype(public_desc)
        ours_cls = self.message_class("grpc.health.v1.HealthCheckResponse")
        # Only the enum's type name differs.
        self.assertEqual(list(public_desc.enum_types_by_name), ["ServingStatus"])
        self.assertEqual(list(ours_cls.DESCRIPTOR.enum_types_by_name), ["ServiceStatus"])

        public_status = public_desc.enum_types_by_name["ServingStatus"]
        for number, name in enumerate(["UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"]):
            with self.subTest(status=name):
                cpp_bytes = run([PEER, "encode", "grpc.health.v1.HealthCheckResponse"], ("status: " + name).encode())
                public = public_cls.FromString(cpp_bytes)
                self.assertEqual(public.status, number)
                self.assertEqual(public_status.values_by_number[public.status].name, name)
                self.assertEqual(
                    json_format.MessageToDict(public, including_default_value_fields=True),
                    json_format.MessageToDict(ours_cls.FromString(cpp_bytes), including_default_value_fields=True))
                self.assertEqual(json_format.MessageToDict(public, including_default_value_fields=True),
                                 {"status": name})
                # And the other way: a standard peer's bytes read back in C++.
                printed = run([PEER, "decode", "grpc.health.v1.HealthCheckResponse"],
                              public_cls(status=number).SerializeToString())
                self.assertEqual(printed.decode().strip(), "" if number == 0 else "status: " + name)


if __name__ == "__main__":
    unittest.main()
