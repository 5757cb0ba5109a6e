// The gRPC C++ side of the gRPC tests, built with libgrpc++:
//   kel_grpc_cpp_peer server        serves kel.test.grpc.Echo on a free
//                                   loopback port and prints "listening PORT"
//   kel_grpc_cpp_peer client PORT   calls that service on 127.0.0.1:PORT and
//                                   prints one "CASE name ok|FAIL ..." line
//                                   per case, then "DONE"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "grpc_test.grpc.pb.h"

namespace {

using kel::test::grpc::Echo;
using kel::test::grpc::EchoReq;
using kel::test::grpc::EchoRsp;

// Implements the four Echo methods; each handler reads only the request and returns its status
// directly, so the client decides every outcome through the request fields.
class EchoImpl final : public Echo::Service {
    // Echoes the text, reports how many blob bytes arrived, and sends back a blob of reply_size
    // 'g' bytes; with reply_size 0 or negative no blob is set.
    grpc::Status Call(grpc::ServerContext*, const EchoReq* req, EchoRsp* rsp) override {
        rsp->set_text(req->text());
        rsp->set_blob_size(static_cast<int>(req->blob().size()));
        if (req->reply_size() > 0) {
            rsp->set_blob(std::string(static_cast<size_t>(req->reply_size()), 'g'));
        }
        return grpc::Status::OK;
    }
    grpc::Status Fail(grpc::ServerContext*, const EchoReq* req, EchoRsp*) override {
        // The request's number is cast straight to a status code, so a code such as 102 reaches
        // the caller unchanged, together with this fixed message.
        return grpc::Status(static_cast<grpc::StatusCode>(req->code()), "grpc cpp failed on purpose");
    }
    grpc::Status Slow(grpc::ServerContext*, const EchoReq* req, EchoRsp* rsp) override {
        // Blocks the handler thread for sleep_ms, so a caller with a shorter deadline sees the
        // call time out.
        std::this_thread::sleep_for(std::chrono::milliseconds(req->sleep_ms()));
        rsp->set_text(req->text());
        return grpc::Status::OK;
    }
    grpc::Status Stream(grpc::ServerContext*, const EchoReq* req, grpc::ServerWriter<EchoRsp>* writer) override {
        // Sends count replies named "text-0", "text-1" and so on; a count of 0 or less sends none
        // and still ends with OK.
        for (int i = 0; i < req->count(); ++i) {
            EchoRsp rsp;
            rsp.set_text(req->text() + "-" + std::to_string(i));
            // Write returns false once the stream is closed, for example when the client has gone,
            // so the loop stops instead of writing into a dead stream.
            if (!writer->Write(rsp)) {
                break;
            }
        }
        return grpc::Status::OK;
    }
};

int run_server() {
    EchoImpl service;
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port; BuildAndStart stores the chosen port in `port`,
    // which stays 0 if binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // 8 << 20 is 8,388,608 bytes, so the 1 MiB blobs the tests send stay well under the receive
    // limit.
    builder.SetMaxReceiveMessageSize(8 << 20);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::printf("server did not start\n");
        return 1;
    }
    std::printf("listening %d\n", port);
    // Flushed so that a parent reading stdout through a pipe sees the port before Wait blocks for
    // the life of the server.
    std::fflush(stdout);
    server->Wait();
    return 0;
}

void report(const char* name, bool ok, const std::string& detail) {
    std::printf("CASE %s %s %s\n", name, ok ? "ok" : "FAIL", detail.c_str());
    // Flushed after every case so a reader sees each result even if a later case hangs.
    std::fflush(stdout);
}

int run_client(const std::string& port) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(8 << 20);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials(), args);
    auto stub = Echo::NewStub(channel);
    // A fresh deadline 10 seconds from now is taken for each call, so a slow earlier case does not
    // shorten a later one's budget.
    auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };
    {
        grpc::ClientContext ctx;
        ctx.set_deadline(deadline());
        EchoReq req;
        req.set_text("from grpc c++");
        EchoRsp rsp;
        grpc::Status status = stub->Call(&ctx, req, &rsp);
        report("success", status.ok() && rsp.text() == "from grpc c++",
               std::to_string(status.error_code()) + " " + status.error_message() + " " + rsp.text());
    }
    {
        grpc::ClientContext ctx;
        ctx.set_deadline(deadline());
        EchoReq req;
        req.set_code(102);
        EchoRsp rsp;
        grpc::Status status = stub->Fail(&ctx, req, &rsp);
        // Passes only when the peer's own failure text comes back, so this client is meant to call
        // the framework's service rather than the EchoImpl above.
        report("error", !status.ok() && status.error_message().find("kel failed on purpose") != std::string::npos,
               std::to_string(status.error_code()) + " " + status.error_message());
    }
    {
        grpc::ClientContext ctx;
        ctx.set_deadline(deadline());
        EchoReq req;
        // 1 << 20 is 1,048,576 bytes sent and asked back, checked on both sides; the client's
        // receive limit is also raised to 8 MiB.
        req.set_blob(std::string(1 << 20, 'b'));
        req.set_reply_size(1 << 20);
        EchoRsp rsp;
        grpc::Status status = stub->Call(&ctx, req, &rsp);
        report("large", status.ok() && rsp.blob_size() == (1 << 20) && rsp.blob().size() == (1u << 20),
               std::to_string(status.error_code()) + " " + status.error_message());
    }
    std::printf("DONE\n");
    // Returns 0 even when a case failed; the outcome is read from the CASE lines.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the mode is empty and the usage text is printed, with exit status 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server") {
        return run_server();
    }
    if (mode == "client" && argc > 2) {
        return run_client(argv[2]);
    }
    std::fprintf(stderr, "usage: kel_grpc_cpp_peer server | client PORT\n");
    return 2;
}
