// The example client: calls every method of the example services over every
// transport its configuration file names, prints what came back and ends
// with status 0 when every answer was the expected one.
//
//   kel_example_client [CONFIG] [ENDPOINTS_FILE]
//
// CONFIG defaults to example.ini beside the executable. ENDPOINTS_FILE, when
// given, is the file the server wrote with the endpoints it listens on
// (lines "transport service endpoint"); it replaces the configured ones.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs/ini/ini_file.h"
#include "core/fs/path.h"
#include "echo.pb.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/json_call.h"
#include "rpc/server.h"

namespace {

using kel::example::EchoRequest;
using kel::example::EchoResponse;
using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::Option;

// A path with a root is returned unchanged. An empty path is also returned unchanged, so an unset
// `ssl_ca` stays empty instead of becoming the module directory.
std::string full_path(const std::string& path) {
    if (path.empty() || !kel::util::Path(path).root().empty()) {
        return path;
    }
    return kel::util::get_current_module_path() + path;
}

// For example, "kel.example.EchoService" over "uds" becomes "kel.example.EchoService.uds". `main`
// names its clients this way, and `run_transport` looks them up by the same names.
std::string service_name(const std::string& base, const std::string& transport) {
    return transport == "tcp" ? base : base + "." + transport;
}

// The outcome of one call.
struct Outcome {
    bool ok = false;
    int code = 0;
    std::string text;
    EchoResponse rsp;
};

// `result.check()` rethrows a failed call's exception. A `std::system_error` keeps its code, such
// as the 1234 from "Fail" or `kel::rpc::Timeout`. Any other exception is reported as code -1.
Outcome wait_for(kel::Future<kel::Try<EchoResponse>>&& future, int ms = 5000) {
    Outcome out;
    try {
        kel::Try<EchoResponse> result = future.wait(std::chrono::milliseconds(ms));
        result.check();
        out.rsp = result.value();
        out.ok = true;
    } catch (const std::system_error& e) {
        out.code = e.code().value();
        out.text = e.what();
    } catch (const std::exception& e) {
        out.code = -1;
        out.text = e.what();
    }
    return out;
}

// As the calls below use them, `count` is the number of pieces or pushes asked for, `delay_ms` is
// the delay asked of "Slow", and `code` is the error code "Fail" should return.
std::shared_ptr<EchoRequest> request(const std::string& text, int count = 0, int delay_ms = 0,
                                     int code = 0) {
    auto req = std::make_shared<EchoRequest>();
    req->set_text(text);
    req->set_count(count);
    req->set_delay_ms(delay_ms);
    req->set_code(code);
    return req;
}

class Checker {
public:
    // Called only from the main thread, so the counters need no lock. The flush makes each result
    // appear at once.
    void check(const std::string& transport, const std::string& what, bool passed,
               const std::string& detail) {
        ++m_total;
        if (!passed) {
            ++m_failed;
        }
        std::printf("[%s] %-10s %s  %s\n", transport.c_str(), what.c_str(), passed ? "ok  " : "FAIL",
                    detail.c_str());
        std::fflush(stdout);
    }
    int failed() const { return m_failed; }
    int total() const { return m_total; }

private:
    int m_total = 0;
    int m_failed = 0;
};

// Pushed ticks, counted per text.
struct Ticks {
    // The push handler fills `texts` on the reply thread, and `run_transport` reads it on the main
    // thread, both under `mutex`.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> texts;
};

void run_transport(const std::string& transport, const Endpoint& echo_ep, const Endpoint& kinds_ep,
                   Ticks& ticks, Checker& checker) {
    kel::rpc::Server* server = kel::rpc::Server::get_instance();
    Client* echo = server->get_client(service_name("kel.example.EchoService", transport));
    Client* kinds = server->get_client(service_name("kel.example.KindsService", transport));

    // request/response
    Outcome r = wait_for(echo->call<EchoResponse>("Echo", request("hello"), echo_ep, Option()));
    checker.check(transport, "Echo", r.ok && r.rsp.text() == "hello", r.ok ? r.rsp.text() : r.text);

    // an error reply keeps its code
    r = wait_for(echo->call<EchoResponse>("Fail", request("refused on purpose", 0, 0, 1234), echo_ep,
                                          Option()));
    // Passes only when the call fails with exactly the code sent in the request.
    checker.check(transport, "Fail", !r.ok && r.code == 1234, r.text);

    // a late answer within the time-out, and one past it
    Option patient;
    // The first "Slow" call waits 100 ms under a 2000 ms limit and must succeed. The second waits
    // 1500 ms under a 300 ms limit and must fail with `Timeout`. Both limits are below
    // `wait_for`'s 5000 ms, so the call's own time-out is what is tested.
    patient.set_timeout_interval(2000);
    r = wait_for(echo->call<EchoResponse>("Slow", request("late", 0, 100), echo_ep, patient));
    checker.check(transport, "Slow", r.ok && r.rsp.text() == "late", r.ok ? "answered" : r.text);
    Option hasty;
    hasty.set_timeout_interval(300);
    r = wait_for(echo->call<EchoResponse>("Slow", request("too late", 0, 1500), echo_ep, hasty));
    checker.check(transport, "Timeout", !r.ok && r.code == kel::rpc::Timeout, r.text);

    r = wait_for(kinds->call<EchoResponse>("Unary", request("one"), kinds_ep, Option()));
    checker.check(transport, "Unary", r.ok && r.rsp.text() == "unary:one", r.ok ? r.rsp.text() : r.text);

    // several replies and a stream: every piece, in order
    for (const char* method : {"Multi", "Stream"}) {
        std::mutex mutex;
        std::condition_variable cond;
        std::vector<std::string> pieces;
        auto future = kinds->call<EchoResponse>(method, request("", 3), kinds_ep, Option());
        // Runs on the client's reply thread for every piece.
        future.then([&](kel::Try<EchoResponse>&& piece) {
            std::lock_guard<std::mutex> lock(mutex);
            pieces.push_back(piece.has_value() ? piece.value().text() : std::string("error"));
            cond.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 5 s for three pieces. With fewer, the check fails, and a fourth piece is not
        // waited for.
        cond.wait_for(lock, std::chrono::seconds(5), [&] { return pieces.size() >= 3; });
        const std::string prefix = std::string(method) == "Multi" ? "multi:" : "stream:";
        // Passes on exactly "multi:0 multi:1 multi:2" (or the "stream:" form) in that order.
        const bool passed = pieces.size() == 3 && pieces[0] == prefix + "0" &&
                            pieces[1] == prefix + "1" && pieces[2] == prefix + "2";
        std::string joined;
        for (const auto& p : pieces) {
            joined += p + " ";
        }
        checker.check(transport, method, passed, joined);
    }

    // one-way and closure-only calls: no reply; "Seen" tells they arrived
    const std::string mark = transport + "-" + std::to_string(std::rand() % 100000);
    auto sent_notify = kinds->call<void>("Notify", request(mark), kinds_ep, Option());
    auto sent_watch = kinds->call<void>("Watch", request(mark), kinds_ep, Option());
    // `sent` only says both sends finished without an exception. Arrival is checked below by
    // polling "Seen" up to 50 times, with 20 ms pauses.
    const bool sent = !sent_notify.wait(std::chrono::milliseconds(3000)).has_exception() &&
                      !sent_watch.wait(std::chrono::milliseconds(3000)).has_exception();
    bool seen_both = false;
    std::string seen;
    for (int i = 0; i < 50 && !seen_both; ++i) {
        r = wait_for(kinds->call<EchoResponse>("Seen", request(""), kinds_ep, Option()));
        seen = r.rsp.text();
        seen_both = seen.find("notify:" + mark) != std::string::npos &&
                    seen.find("watch:" + mark) != std::string::npos;
        if (!seen_both) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    checker.check(transport, "Notify", sent && seen_both, "one-way and closure-only calls arrived");

    // request/response with pushes to this connection
    {
        // One handler feeds every transport, so pushes left from an earlier transport are cleared
        // before subscribing.
        std::lock_guard<std::mutex> lock(ticks.mutex);
        ticks.texts.clear();
    }
    r = wait_for(kinds->call<EchoResponse>("Subscribe", request(transport, 2), kinds_ep, Option()));
    std::unique_lock<std::mutex> lock(ticks.mutex);
    ticks.cond.wait_for(lock, std::chrono::seconds(5), [&] { return ticks.texts.size() >= 2; });
    // Passes with a successful reply, exactly two pushes, and a first push of "tick:" followed by
    // the transport.
    checker.check(transport, "Subscribe",
                  r.ok && ticks.texts.size() == 2 && ticks.texts[0] == "tick:" + transport,
                  std::to_string(ticks.texts.size()) + " pushes");
    lock.unlock();

    // a relayed JSON call
    nlohmann::json json_request = {{"text", "json"}};
    kel::Try<nlohmann::json> reply =
        kel::rpc::call(service_name("kel.example.KindsService", transport), "Unary", json_request,
                       Option(), kinds_ep)
            .wait(std::chrono::milliseconds(5000));
    // The same "Unary" method, reached through the JSON call path, must answer with the same
    // prefix as the protobuf call.
    const bool relayed = reply.has_value() && reply.value().value("text", "") == "unary:json";
    checker.check(transport, "Relay", relayed, relayed ? reply.value().dump() : "no JSON reply");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string config = full_path(argc > 1 ? argv[1] : "example.ini");
    kel::util::ini::IniFile ini;
    if (ini.load(config) != 0) {
        std::fprintf(stderr, "cannot read %s\n", config.c_str());
        return 1;
    }
    // transport -> service kind -> endpoint
    std::map<std::string, std::map<std::string, std::string>> endpoints;
    // Reads keys such as "echo_tcp" and "kinds_ssl" from section "example". Empty values are left
    // out.
    for (const char* transport : {"tcp", "uds", "ssl"}) {
        for (const char* kind : {"echo", "kinds"}) {
            const std::string text =
                ini.get_string_value("example", std::string(kind) + "_" + transport, "");
            if (!text.empty()) {
                endpoints[transport][kind] = text;
            }
        }
    }
    // The endpoints file replaces the configured endpoints entirely. A service name containing
    // "Echo" fills the echo slot, and any other fills kinds. Reading stops at the first line
    // without three fields.
    if (argc > 2) {
        endpoints.clear();
        std::ifstream in(argv[2]);
        std::string transport, name, text;
        while (in >> transport >> name >> text) {
            const std::string kind = name.find("Echo") != std::string::npos ? "echo" : "kinds";
            endpoints[transport][kind] = text;
        }
    }
    const std::string ca = full_path(ini.get_string_value("example", "ssl_ca", ""));

    kel::rpc::Server* server = kel::rpc::Server::instance("kel_example_client");
    Ticks ticks;
    bool handler_registered = false;
    for (auto& entry : endpoints) {
        const std::string& transport = entry.first;
        for (const char* base : {"kel.example.EchoService", "kel.example.KindsService"}) {
            // One client per service and transport, registered with the server before `start`.
            auto* client = new Client(service_name(base, transport), false, 1, 0,
                                      kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
            if (transport == "ssl") {
                // The CA path applies only to SSL clients.
                client->set_ssl_conf("", "", "", "", ca);
            }
            // A pushed topic message is offered to every client of the
            // process, so one handler is enough. It runs on the reply thread.
            if (!handler_registered) {
                handler_registered = true;
                client->register_push_handler(
                    "kel.example.tick", [&ticks](std::shared_ptr<google::protobuf::Message> message) {
                        auto* tick = dynamic_cast<EchoResponse*>(message.get());
                        std::lock_guard<std::mutex> lock(ticks.mutex);
                        ticks.texts.push_back(tick == nullptr ? std::string("?") : tick->text());
                        ticks.cond.notify_all();
                    });
            }
            server->add_client(client, false);
        }
    }
    if (!server->start(config)) {
        std::fprintf(stderr, "client-side server start failed\n");
        return 1;
    }

    Checker checker;
    for (auto& entry : endpoints) {
        // A transport with only one of its two endpoints is skipped without a check.
        if (entry.second.count("echo") == 0 || entry.second.count("kinds") == 0) {
            continue;
        }
        run_transport(entry.first, kel::rpc::endpoint_from_string(entry.second["echo"]),
                      kel::rpc::endpoint_from_string(entry.second["kinds"]), ticks, checker);
    }
    std::printf("example client: %d checks, %d failed\n", checker.total(), checker.failed());
    server->exit();
    // Success needs no failed check and at least one check, so a configuration with no usable
    // transport ends with 1.
    return checker.failed() == 0 && checker.total() > 0 ? 0 : 1;
}
