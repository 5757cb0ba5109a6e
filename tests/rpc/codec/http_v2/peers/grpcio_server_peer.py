"""A python3-grpcio server of kel.test.grpc.Echo, for the gRPC tests.

Usage: grpcio_server_peer.py PB2_DIR
Serves "Call" (unary: echoes the text) and "Stream" (server streaming:
`count` replies whose text is the request's text, "-" and the index) of
kel.test.grpc.Echo on a free loopback port, with the protobuf classes
generated from the test's schema in PB2_DIR, and prints "listening PORT".
Runs until it is killed.
"""
import sys
import threading
from concurrent import futures

import grpc

sys.path.insert(0, sys.argv[1])
import grpc_test_pb2 as pb  # noqa: E402


def call(request, context):
    return pb.EchoRsp(text=request.text, blob_size=len(request.blob))


def stream(request, context):
    for i in range(request.count):
        yield pb.EchoRsp(text="%s-%d" % (request.text, i))


def main():
    handlers = {
        "Call": grpc.unary_unary_rpc_method_handler(call, request_deserializer=pb.EchoReq.FromString,
                                                    response_serializer=pb.EchoRsp.SerializeToString),
        "Stream": grpc.unary_stream_rpc_method_handler(stream, request_deserializer=pb.EchoReq.FromString,
                                                       response_serializer=pb.EchoRsp.SerializeToString),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("kel.test.grpc.Echo", handlers),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("listening %d" % port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
