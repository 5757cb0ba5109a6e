"""A python3-grpcio client of kel.test.grpc.Echo, for the gRPC tests.

Usage: grpcio_client_peer.py PORT PB2_DIR SERVICE [CA_FILE]
Calls SERVICE (the methods of kel.test.grpc.Echo) on 127.0.0.1:PORT (over TLS trusting CA_FILE when given)
through channel.unary_unary with the protobuf classes generated from the
test's schema in PB2_DIR, and prints one "CASE name ok|FAIL detail" line per
case, then "DONE".
"""
import concurrent.futures
import os
import sys

import grpc

sys.path.insert(0, sys.argv[2])
import grpc_test_pb2 as pb  # noqa: E402

PREFIX = "/%s/" % sys.argv[3]
MIB = 1 << 20


def report(name, ok, detail=""):
    print("CASE %s %s %s" % (name, "ok" if ok else "FAIL", detail), flush=True)


def method(channel, name):
    return channel.unary_unary(PREFIX + name, request_serializer=pb.EchoReq.SerializeToString,
                               response_deserializer=pb.EchoRsp.FromString)


def expect_error(name, call, check):
    try:
        call()
        report(name, False, "no error")
    except grpc.RpcError as e:
        report(name, check(e), "%s %r" % (e.code(), e.details()))


def main():
    port = int(sys.argv[1])
    options = [("grpc.max_receive_message_length", 8 * MIB), ("grpc.max_send_message_length", 8 * MIB)]
    if len(sys.argv) > 4:
        with open(sys.argv[4], "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        channel = grpc.secure_channel("127.0.0.1:%d" % port, creds,
                                      options + [("grpc.ssl_target_name_override", "localhost")])
    else:
        channel = grpc.insecure_channel("127.0.0.1:%d" % port, options)
    call, fail, slow = method(channel, "Call"), method(channel, "Fail"), method(channel, "Slow")

    rsp = call(pb.EchoReq(text="hello kel"), timeout=10)
    report("success", rsp.text == "hello kel", repr(rsp.text))

    # Framework codes travel as gRPC status numbers: 2 is UNKNOWN.
    expect_error("service_error", lambda: fail(pb.EchoReq(code=2), timeout=10),
                 lambda e: e.code() == grpc.StatusCode.UNKNOWN and "kel failed on purpose" in e.details())
    expect_error("unknown_method", lambda: method(channel, "NoSuchMethod")(pb.EchoReq(), timeout=10),
                 lambda e: e.code() != grpc.StatusCode.OK and "NoSuchMethod" in (e.details() or ""))
    expect_error("deadline", lambda: slow(pb.EchoReq(sleep_ms=1500), timeout=0.3),
                 lambda e: e.code() == grpc.StatusCode.DEADLINE_EXCEEDED)
    rsp = call(pb.EchoReq(text="after deadline"), timeout=10)
    report("after_deadline", rsp.text == "after deadline", repr(rsp.text))

    rsp = call(pb.EchoReq(text="big", blob=b"q" * MIB, reply_size=MIB), timeout=30)
    report("large", rsp.blob_size == MIB and len(rsp.blob) == MIB and rsp.blob == b"k" * MIB,
           "%d %d" % (rsp.blob_size, len(rsp.blob)))

    futures = [call.future(pb.EchoReq(text="n%d" % i, blob=b"z" * (i * 100)), timeout=30) for i in range(100)]
    bad = [i for i, f in enumerate(futures) if f.result().text != "n%d" % i or f.result().blob_size != i * 100]
    report("concurrent", not bad, "wrong: %r" % bad[:5])

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda i: call(pb.EchoReq(text="t%d" % i, reply_size=70000), timeout=30), range(40)))
    report("threads", all(r.text == "t%d" % i and len(r.blob) == 70000 for i, r in enumerate(results)))

    # Many large messages at once on the one channel, each past the 64 KiB
    # initial window and the 16 KiB frame: every request and reply whole.
    def large(args):
        i, size = args
        try:
            r = call(pb.EchoReq(text="L%d" % i, blob=bytes([65 + i % 26]) * size, reply_size=size), timeout=30)
            return r.text == "L%d" % i and r.blob_size == size and r.blob == b"k" * size
        except grpc.RpcError as e:
            return "%s" % e.code()

    # Large messages echoed back byte for byte, around whole mebibytes.
    sizes = (MIB, 2 * MIB + 7, 3 * MIB - 5, 4 * MIB - 64)
    wrong = []
    for size in sizes:
        blob = os.urandom(size)
        r = call(pb.EchoReq(text="E%d" % size, blob=blob, echo_blob=True), timeout=30)
        if r.text != "E%d" % size or r.blob_size != size or r.blob != blob:
            wrong.append(size)
    report("echo_1_to_4_mib", not wrong, "wrong: %r" % wrong)

    for size, at_once, calls in ((512 * 1024, 32, 200), (MIB, 32, 200)):
        with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
            results = list(pool.map(large, [(i, size) for i in range(calls)]))
        failed = [r for r in results if r is not True]
        report("many_large_%d" % size, not failed, "%d of %d failed: %r" % (len(failed), calls, failed[:3]))
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
