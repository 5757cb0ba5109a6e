"""Runs the gRPC check of a Consul registration, as the agent would.

Usage: consul_grpc_probe.py TARGET
TARGET is the check's "GRPC" value, HOST:PORT/SERVICE. Calls
grpc.health.v1.Health/Check with that service name (python3-grpcio, the two
small messages written by hand) and prints the serving status number, or
"FAIL" and the reason.
"""
import sys

import grpc


def encode_request(service):
    data = service.encode()
    # field 1, length-delimited; service names stay below 128 bytes here
    return b"\x0a" + bytes([len(data)]) + data if data else b""


def decode_status(data):
    # field 1, varint; absent means 0 (UNKNOWN)
    if len(data) >= 2 and data[0] == 0x08:
        return data[1]
    return 0


def main():
    address, _, service = sys.argv[1].partition("/")
    try:
        with grpc.insecure_channel(address) as channel:
            check = channel.unary_unary("/grpc.health.v1.Health/Check")
            reply = check(encode_request(service), timeout=10)
        print(decode_status(reply), flush=True)
    except grpc.RpcError as error:
        print("FAIL", error.code(), error.details(), flush=True)


if __name__ == "__main__":
    main()
