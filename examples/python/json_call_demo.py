#!/usr/bin/env python3
"""Calls a running kel server from Python with json_call_wait: one call that
succeeds, one that the remote method refuses, and one that runs out of time.
The defaults fit the echo service of the example server
(examples/example_server.cpp): Echo, Fail and Slow of kel.example.EchoService.
Prints what each call returned; exits 0 when the three results are what was
expected (success, then two failures).

Run it with the interpreter kel_rpc was built for, with PYTHONPATH naming
the folder of kel_rpc.so (<build>/pykel); scripts/run-example.sh does all of
this against the example server.
"""

import argparse
import sys

import kel_rpc


def endpoint_from_text(text):
    """tcp://HOST:PORT[|protocol] -> Endpoint (default protocol)."""
    if "://" not in text:
        raise SystemExit("endpoint must look like tcp://127.0.0.1:PORT")
    scheme, rest = text.split("://", 1)
    rest = rest.split("|", 1)[0]
    host, port = rest.rsplit(":", 1)
    if scheme != "tcp":
        raise SystemExit("this demo speaks tcp:// only")
    ep = kel_rpc.Endpoint()
    ep.set_communication_type(kel_rpc.CommunicationType.kCommunicationTcp)
    ep.set_ip(host)
    ep.set_port(int(port))
    ep.set_protocol(kel_rpc.ProtocolType.kProtocolDefault)
    return ep


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--endpoint", required=True, help="tcp://HOST:PORT of the server")
    parser.add_argument("--service", default="kel.example.EchoService",
                        help="full name of the remote service")
    parser.add_argument("--echo-method", default="Echo")
    parser.add_argument("--echo-request", default='{"text": "hello from python"}')
    parser.add_argument("--fail-method", default="Fail")
    parser.add_argument("--fail-request", default='{"code": 202, "text": "refused on purpose"}')
    parser.add_argument("--slow-method", default="Slow")
    parser.add_argument("--slow-request", default='{"text": "late", "delay_ms": 2000}')
    parser.add_argument("--timeout-ms", type=int, default=300,
                        help="time-out of the slow call, in milliseconds")
    parser.add_argument("--conf", default="/nonexistent/json_call_demo.ini",
                        help="server configuration (a missing file means defaults)")
    args = parser.parse_args()

    server = kel_rpc.Server("json_call_demo")
    client = kel_rpc.Client(args.service, need_ns=False)
    client.set_used_verbose_log(False)
    client.append_endpoint(endpoint_from_text(args.endpoint))
    if not server.add_client(client):
        raise SystemExit("the server refused the client")
    if not server.start(args.conf):
        raise SystemExit("the server did not start")

    option = kel_rpc.Option()
    results = []

    def call(label, method, request, opt):
        status, text = kel_rpc.json_call_wait(args.service, method, request, opt,
                                              kel_rpc.Endpoint())
        print("%-9s %s.%s(%s) -> (%d, %r)" % (label, args.service, method, request, status, text),
              flush=True)
        results.append(status)

    call("success", args.echo_method, args.echo_request, option)
    call("error", args.fail_method, args.fail_request, option)
    slow = kel_rpc.Option()
    slow.set_timeout_interval(args.timeout_ms)
    call("time-out", args.slow_method, args.slow_request, slow)

    if results != [0, 1, 1]:
        print("unexpected results: %r" % results, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
