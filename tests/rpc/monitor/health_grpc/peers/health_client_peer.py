"""A python3-grpcio client of the standard gRPC health service.

Usage: health_client_peer.py PORT WORK_DIR
Writes the published grpc.health.v1 schema into WORK_DIR, builds its message
classes and stubs there with protoc and grpc_python_plugin, calls Check and
Watch on 127.0.0.1:PORT and prints one "CASE name ok|FAIL detail" line per
case, then "DONE".
"""
import os
import subprocess
import sys
import time

import grpc

SCHEMA = """syntax = "proto3";

package grpc.health.v1;

message HealthCheckRequest {
  string service = 1;
}

message HealthCheckResponse {
  enum ServingStatus {
    UNKNOWN = 0;
    SERVING = 1;
    NOT_SERVING = 2;
    SERVICE_UNKNOWN = 3;
  }
  ServingStatus status = 1;
}

service Health {
  rpc Check(HealthCheckRequest) returns (HealthCheckResponse);
  rpc Watch(HealthCheckRequest) returns (stream HealthCheckResponse);
}
"""


def report(name, ok, detail=""):
    print("CASE %s %s %s" % (name, "ok" if ok else "FAIL", detail), flush=True)


def build_stubs(work_dir):
    with open(os.path.join(work_dir, "health.proto"), "w") as f:
        f.write(SCHEMA)
    subprocess.run(["protoc", "-I", work_dir, "--python_out=" + work_dir,
                    "--grpc_python_out=" + work_dir,
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    os.path.join(work_dir, "health.proto")], check=True)
    sys.path.insert(0, work_dir)


def main():
    port = int(sys.argv[1])
    build_stubs(sys.argv[2])
    import health_pb2 as pb  # noqa: E402
    import health_pb2_grpc as pb_grpc  # noqa: E402

    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    stub = pb_grpc.HealthStub(channel)
    for name in ["", "grpc.health.v1.Health", "no.such.Service"]:
        rsp = stub.Check(pb.HealthCheckRequest(service=name), timeout=10)
        report("check[%s]" % name, rsp.status == pb.HealthCheckResponse.SERVING, repr(rsp.status))

    started = time.monotonic()
    stream = stub.Watch(pb.HealthCheckRequest(service=""), timeout=20)
    first = next(stream)
    waited = time.monotonic() - started
    report("watch_first", first.status == pb.HealthCheckResponse.SERVING and waited >= 0.8,
           "%r after %.2f s" % (first.status, waited))
    rest = [m.status for m in stream]
    report("watch_ends_after_five", len(rest) == 4 and all(s == pb.HealthCheckResponse.SERVING for s in rest),
           repr(rest))
    rsp = stub.Check(pb.HealthCheckRequest(service=""), timeout=10)
    report("check_after_watch", rsp.status == pb.HealthCheckResponse.SERVING, repr(rsp.status))
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
