// The JSON-over-bus service stub against a python3-zmq program that speaks
// the JSON documents (tests/mq/zmq/peers/bus_peer.py, broker mode: it is the
// bus and the stub "peer.stub").

#include "rpc/compat/service_stub.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mq/zmq/bus_peer.h"
#include "rpc/closure.h"
#include "rpc/metrics/metrics.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "support/log_capture.h"

namespace {

using kel::rpc::Closure;
using kel::rpc::compat::ServiceStub;
using kel_test::BusPeer;
using kel_test::eventually;
using kel_test::Scratch;
using kel_test::tcp_endpoint;
using Json = nlohmann::json;
using JsonPtr = std::shared_ptr<Json>;
using kel::rpc::Endpoint;

// The methods are registered under the names the peer's documents use. The name "7" is reached
// through FunID when a request's action is empty, as the classification test shows for
// method_name.
class StubService : public kel::rpc::ServiceBaseEx {
public:
    StubService() {
        set_service_name("stub.svc", "");
        register_cb_json("echo", &StubService::on_echo, this);
        register_cb_json("fail", &StubService::on_fail, this);
        register_cb_json("throws", &StubService::on_throws, this);
        register_cb_json("empty", &StubService::on_empty, this);
        register_cb_json("7", &StubService::on_funid, this);
        register_cb_json_fire_forget("note", &StubService::on_note, this);
        register_cb_json_multi("count", &StubService::on_count, this);
        register_cb<Endpoint, Endpoint>("pb_echo", &StubService::on_pb_echo, this);
        register_cb_multi<Endpoint, Endpoint>("pb_parts", &StubService::on_pb_parts, this);
    }
    // Protobuf methods: the endpoint back with the port one higher, or
    // `port` parts numbered from 1.
    void on_pb_echo(std::shared_ptr<Endpoint> req, std::shared_ptr<Endpoint> rsp,
                    std::shared_ptr<kel::rpc::Error>, std::shared_ptr<Closure> closure) {
        rsp->set_ip(req->ip());
        rsp->set_port(req->port() + 1);
        closure->run();
    }
    // Each part sets the port to its number and marks only the last one. With port 0, no part is
    // sent.
    void on_pb_parts(std::shared_ptr<Endpoint> req, std::shared_ptr<Endpoint> rsp,
                     std::shared_ptr<kel::rpc::Error>, std::shared_ptr<bool> last,
                     std::shared_ptr<Closure> closure) {
        for (int i = 1; i <= req->port(); ++i) {
            rsp->set_ip(req->ip());
            rsp->set_port(i);
            *last = i == req->port();
            closure->run();
        }
    }
    // The same response object is reused, with "part" overwritten for each part. If "n" is
    // missing, it defaults to 0 and no reply is sent.
    void on_count(JsonPtr req, JsonPtr rsp, JsonPtr, std::shared_ptr<bool> last,
                  std::shared_ptr<Closure> closure) {
        const int n = req->value("n", 0);
        for (int i = 1; i <= n; ++i) {
            (*rsp)["part"] = i;
            *last = i == n;
            closure->run();
        }
    }
    // auth_ok is true only when the closure carries the expected token. The test later checks that
    // this token never reaches a log line.
    void on_echo(JsonPtr req, JsonPtr rsp, JsonPtr, std::shared_ptr<Closure> closure) {
        (*rsp)["text"] = req->value("text", "");
        (*rsp)["auth_ok"] = closure->authentication_data() == "s3cret-token";
        closure->run();
    }
    void on_fail(JsonPtr, JsonPtr, JsonPtr error, std::shared_ptr<Closure> closure) {
        *error = {{"code", 105}, {"message", "refused"}, {"detail", "kept"}};
        closure->run();
    }
    void on_throws(JsonPtr, JsonPtr, JsonPtr, std::shared_ptr<Closure>) {
        // The stub turns the exception into error -1 with the exception's text as the message.
        throw std::runtime_error("boom");
    }
    // Running the closure without filling the response gives the peer error 6.
    void on_empty(JsonPtr, JsonPtr, JsonPtr, std::shared_ptr<Closure> closure) { closure->run(); }
    void on_funid(JsonPtr, JsonPtr rsp, JsonPtr, std::shared_ptr<Closure> closure) {
        (*rsp)["funid"] = true;
        closure->run();
    }
    // Pushes and broadcasts arrive on bus worker threads, so the notes list is locked.
    void on_note(JsonPtr req) {
        std::lock_guard<std::mutex> lock(mutex);
        notes.push_back(req->value("text", ""));
    }
    std::vector<std::string> note_list() {
        std::lock_guard<std::mutex> lock(mutex);
        return notes;
    }
    std::mutex mutex;
    std::vector<std::string> notes;
};

class StubWorld : public ::testing::Test {
protected:
    void SetUp() override {
        kel_test::LogCapture::instance().clear();
        pull = tcp_endpoint(kel_test::free_port());
        pub = tcp_endpoint(kel_test::free_port());
        // The broker is a python peer process acting as the bus. Nothing else starts until it
        // reports "ready".
        broker = std::make_unique<BusPeer>(scratch, std::vector<std::string>{"broker", pull, pub}, "broker");
        ASSERT_FALSE(broker->wait_event("ready").is_null());
        bus = std::make_shared<kel::mq::Distribute>("stub.process", &ctx);
        stub = std::make_shared<ServiceStub>(service);
        // The bus's workers keep the stub alive while they hand it a message.
        std::weak_ptr<ServiceStub> weak = stub;
        // The handler holds only a weak pointer, so the bus does not keep the stub alive. Once the
        // stub is gone, messages are answered with 0.
        bus->register_handle([weak](const std::string& topic, kel::mq::MsgProperty&& prop,
                                    const char* body, int len) {
            std::shared_ptr<ServiceStub> alive = weak.lock();
            return alive ? alive->handle_asyn_message(topic, std::move(prop), body, len) : 0;
        });
        // Two workers are started, with the pub endpoint passed twice.
        ASSERT_EQ(bus->start(pull.c_str(), pub.c_str(), pub.c_str(), 2, 10), 0);
        // The stub's replies topic is subscribed here, before the stub is given the bus and
        // started.
        bus->subscribe("stub.svc.replies", false);
        stub->set_distribute(bus);
        // The sweep runs every 100 ms, which is what ends calls that never get a reply.
        stub->set_sweep_interval(std::chrono::milliseconds(100));
        ASSERT_TRUE(stub->start(1));
        // Let the subscriptions reach the bus before anything is published.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        // A worker still handling a message drops the stub when it is done;
        // the bus goes (joining its workers) only after that, so the stub's
        // last reference never takes the bus down from one of its workers.
        std::weak_ptr<ServiceStub> watch = stub;
        stub.reset();
        // eventually waits until no worker holds the stub before the bus, and then the broker, are
        // released.
        EXPECT_TRUE(eventually([&] { return watch.expired(); }));
        bus.reset();
        broker.reset();
    }

    // The reply document the peer stub received for request `id`.
    Json reply(const std::string& id) {
        // A reply is a "stub" event whose document has the given id and no params, which tells it
        // apart from a request. The tests treat a null result as no such event.
        Json e = broker->wait_event([&](const Json& ev) {
            return ev.value("event", "") == "stub" && ev.contains("doc") && ev["doc"].is_object() &&
                   ev["doc"].value("id", "") == id && !ev["doc"].contains("params");
        });
        return e;
    }

    Scratch scratch;
    std::string pull;
    std::string pub;
    // This is cppzmq's context_t with one I/O thread and a limit of 1023 sockets. It is declared
    // before `bus`, so it outlives the bus built on it.
    zmq::context_t ctx{1, 1023};
    std::unique_ptr<BusPeer> broker;
    // `service` is made with the fixture, so the stub in SetUp wraps an already-built service.
    std::shared_ptr<StubService> service = std::make_shared<StubService>();
    std::shared_ptr<kel::mq::Distribute> bus;
    std::shared_ptr<ServiceStub> stub;
};

TEST_F(StubWorld, PeerRequestsGetResultAndErrorRepliesAndPushesRunTheMethod) {
    // The run_script action aimed at stub.svc makes the peer send the requests whose replies are
    // checked below, with ids r-echo, r-nosuch and the rest.
    stub->rpc_request("peer.stub",
                      R"({"method":"peer.stub","params":{"action":"run_script","target":"stub.svc"}})",
                      false);
    Json echo = reply("r-echo");
    ASSERT_FALSE(echo.is_null()) << broker->raw_output();
    EXPECT_EQ(echo["doc"]["result"]["text"], "你好");
    EXPECT_EQ(echo["doc"]["result"]["auth_ok"], true);
    // The stub adds IsLast to a plain result, and the reply carries the request's method.
    EXPECT_EQ(echo["doc"]["result"]["IsLast"], true);
    EXPECT_EQ(echo["doc"]["method"], "peer.stub");
    EXPECT_EQ(echo["props"]["from"], "stub.svc");
    EXPECT_EQ(echo["props"]["to"], "peer.stub");
    EXPECT_EQ(echo["props"]["msgtype"], "J");
    // Replies carry no "mode" property; broadcasts carry mode "P".
    EXPECT_FALSE(echo["props"].contains("mode"));

    struct ErrorCase {
        std::string id;
        int code;
        std::string message;
    };
    const ErrorCase errors[] = {
        {"r-nosuch", -1, "参数错误：该功能不存在"},
        {"r-fail", 105, "refused"},
        {"r-throws", -1, "boom"},
        {"r-empty", 6, "消息回复失败:应答数据异常"},
    };
    for (const ErrorCase& c : errors) {
        Json e = reply(c.id);
        ASSERT_FALSE(e.is_null()) << c.id;
        EXPECT_EQ(e["doc"]["error"]["code"], c.code) << c.id;
        EXPECT_EQ(e["doc"]["error"]["message"], c.message) << c.id;
    }
    EXPECT_EQ(reply("r-fail")["doc"]["error"]["detail"], "kept");
    EXPECT_EQ(reply("r-funid")["doc"]["result"]["funid"], true);
    // A multi reply: two parts marked "group" 1 and IsLast false, then the last.
    ASSERT_TRUE(eventually([&] {
        int parts = 0;
        // Each bool condition adds 0 or 1, so `parts` counts the r-count replies. Exactly three
        // are expected.
        for (const Json& e : broker->events()) {
            parts += e.value("event", "") == "stub" && e.contains("doc") && e["doc"].is_object() &&
                     e["doc"].value("id", "") == "r-count";
        }
        return parts == 3;
    }));
    for (const Json& e : broker->events()) {
        if (e.value("event", "") != "stub" || !e.contains("doc") || e["doc"].value("id", "") != "r-count") {
            continue;
        }
        const int part = e["doc"]["result"]["part"];
        // Only part 3 has IsLast true and lacks "group"; the first two carry "group" (1, per the
        // comment above).
        EXPECT_EQ(e["doc"]["result"]["IsLast"], part == 3);
        EXPECT_EQ(e["doc"].contains("group"), part != 3);
    }
    // The push and the broadcast come over different bus sockets and workers:
    // both run, in either order.
    ASSERT_TRUE(eventually([&] { return service->note_list().size() == 2; }));
    std::vector<std::string> notes = service->note_list();
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{"broadcast", "pushed"}));

    // The call's token never reaches a log line.
    auto& log = kel_test::LogCapture::instance();
    EXPECT_FALSE(log.contains("s3cret-token"));
    // Handling a request logs an info line tagged "[handle_request]".
    EXPECT_FALSE(log.find(kel::util::logger::kInfo, "[handle_request]").empty());
}

TEST_F(StubWorld, OutboundCallsCompleteFromRepliesAndTheSweepEndsSilentCalls) {
    // The peer answers "add" with the sum, here 2 + 3 = 5. The last argument is the call's
    // time-out; the silent call below shows it in seconds.
    auto sum = stub->call("peer.stub", "add", std::make_shared<Json>(Json{{"a", 2}, {"b", 3}}), 5);
    ServiceStub::ValuePtr result = sum.get();
    ASSERT_TRUE(result->IsObject());
    EXPECT_EQ((*result)["sum"].GetInt(), 5);

    auto refused = stub->call("peer.stub", "other", std::make_shared<Json>(Json{{"x", 1}}), 5);
    try {
        refused.get();
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // The peer's error reply becomes a std::system_error with the peer's code 404 and its
        // text.
        EXPECT_EQ(e.code().value(), 404);
        EXPECT_NE(std::string(e.what()).find("no such action"), std::string::npos);
    }

    const auto begin = std::chrono::steady_clock::now();
    // The peer never answers "silent". After the 1 s time-out, the sweep fails the call with code
    // 7, and the elapsed-time check shows it does not end earlier.
    auto silent = stub->call("peer.stub", "silent", std::make_shared<Json>(Json{{"x", 1}}), 1);
    try {
        silent.get();
        FAIL() << "no time-out";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 7);
        EXPECT_EQ(std::string(e.what()), "check: kel.error:Timeout");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_FALSE(kel_test::LogCapture::instance()
                     .find(kel::util::logger::kWarning, "timeout, checkout for pending call id:")
                     .empty());

    // A request document with an empty params object is not sent.
    EXPECT_FALSE(stub->rpc_call("id", "peer.stub", "add", std::make_shared<Json>(Json::object()), false));
}

TEST_F(StubWorld, BroadcastsReachThePeerInModeP) {
    // rpc_broadcast returns whether the document was sent.
    ASSERT_TRUE(stub->rpc_broadcast("peer.stub", std::make_shared<Json>(Json{{"news", "today"}}), false));
    Json e = broker->wait_event([](const Json& ev) {
        return ev.value("event", "") == "stub" && ev.contains("doc") && ev["doc"].contains("params") &&
               ev["doc"]["params"].contains("news");
    });
    ASSERT_FALSE(e.is_null()) << broker->raw_output();
    EXPECT_EQ(e["props"]["mode"], "P");
    EXPECT_EQ(e["props"]["msgtype"], "J");
    EXPECT_EQ(e["props"]["from"], "stub.svc");
    // A broadcast adds no "action" to the params and no id to the document.
    EXPECT_FALSE(e["doc"]["params"].contains("action"));
    EXPECT_FALSE(e["doc"].contains("id"));
}

// What a multi call's future delivered: (part number, final flag) per part,
// or the error that ended it. Filled by the continuation on a bus worker.
class Parts {
public:
    void add(kel::Try<ServiceStub::MultiValue>&& part, const char* member) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // check() rethrows the stored exception, and only a std::system_error is recorded. A
        // recorded error with code 0 would look like no error to wait().
        if (part.has_exception()) {
            try {
                part.check();
            } catch (const std::system_error& e) {
                m_error = {e.code().value(), e.what()};
            }
        } else {
            const ServiceStub::ValuePtr& value = std::get<0>(part.value());
            // A part without the member, or with a result that is not an object, is recorded as
            // -1, and the final flag is kept beside it.
            m_parts.emplace_back(value->IsObject() && value->HasMember(member) ? (*value)[member].GetInt() : -1,
                                 std::get<1>(part.value()));
        }
        m_cv.notify_all();
    }
    // The parts once `count` came (or an error), or what came within 10 s.
    std::vector<std::pair<int, bool>> wait(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10),
                      [&] { return m_parts.size() >= count || m_error.first != 0; });
        return m_parts;
    }
    std::pair<int, std::string> error() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<int, bool>> m_parts;
    std::pair<int, std::string> m_error{0, ""};
};

// Hands a multi call's parts to shared state: a part may come after the
// test stopped waiting for it.
template <typename Future>
std::shared_ptr<Parts> collect(Future&& future, const char* member) {
    auto parts = std::make_shared<Parts>();
    // The continuation runs once per part. `member` is kept as a raw pointer, so it must outlive
    // every part; string literals are passed here.
    future.then([parts, member](kel::Try<ServiceStub::MultiValue>&& part) { parts->add(std::move(part), member); });
    return parts;
}

TEST_F(StubWorld, MultiCallsDeliverEveryPartWithItsFinalFlag) {
    const std::vector<std::pair<int, bool>> three = {{1, false}, {2, false}, {3, true}};
    // A JSON method of this very stub, reached over the bus.
    auto json_parts = collect(stub->call_multi("stub.svc", "count", std::make_shared<Json>(Json{{"n", 3}}), 5), "part");
    EXPECT_EQ(json_parts->wait(3), three) << json_parts->error().second;

    // A protobuf method, called with a protobuf request: its parts carry
    // "group" inside the result and the final flag in "IsLast".
    auto request = std::make_shared<Endpoint>();
    request->set_ip("10.1.2.3");
    request->set_port(3);
    // Each protobuf part is read by its "port" member, which on_pb_parts sets to the part number.
    auto pb_parts = collect(stub->call_multi("stub.svc", "pb_parts", request, 5), "port");
    EXPECT_EQ(pb_parts->wait(3), three) << pb_parts->error().second;

    // An error reply ends a multi call like a plain one.
    auto refused = collect(stub->call_multi("peer.stub", "other", std::make_shared<Json>(Json{{"x", 1}}), 5), "x");
    // The peer refuses "other", so no part comes and the 404 error ends the multi call.
    EXPECT_TRUE(refused->wait(1).empty());
    EXPECT_EQ(refused->error().first, 404);
    EXPECT_EQ(refused->error().second, "no such action: 404");

    // Nothing to send: the call fails at once and leaves nothing pending.
    auto unsent = collect(stub->call_multi("peer.stub", "count", std::make_shared<Json>(Json::object()), 5), "x");
    // error() is read without waiting: the failure has already reached Parts by the time collect
    // returns.
    EXPECT_EQ(unsent->error().first, 6);
}

class CallerService : public kel::rpc::ServiceBaseEx {
public:
    CallerService() { set_service_name("stub.caller", ""); }
};

// A second process on the same bus: its own bus facade and stub.
struct SecondStub {
    SecondStub(zmq::context_t& ctx, const std::string& pull, const std::string& pub, const char* name,
               int workers, std::shared_ptr<kel::rpc::ServiceBaseEx> service) {
        // This is the same wiring as the fixture's SetUp, with its own process name and worker
        // count.
        bus = std::make_shared<kel::mq::Distribute>(name, &ctx);
        stub = std::make_shared<ServiceStub>(std::move(service));
        std::weak_ptr<ServiceStub> weak = stub;
        bus->register_handle([weak](const std::string& topic, kel::mq::MsgProperty&& prop, const char* body, int len) {
            std::shared_ptr<ServiceStub> alive = weak.lock();
            return alive ? alive->handle_asyn_message(topic, std::move(prop), body, len) : 0;
        });
        started = bus->start(pull.c_str(), pub.c_str(), pub.c_str(), workers, 10) == 0;
        stub->set_distribute(bus);
        stub->set_sweep_interval(std::chrono::milliseconds(100));
        // `started` is true only if both the bus and the stub started.
        started = stub->start(1) && started;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The release order is the one TearDown uses: wait until no worker holds the stub, then
    // release the bus.
    ~SecondStub() {
        std::weak_ptr<ServiceStub> watch = stub;
        stub.reset();
        EXPECT_TRUE(eventually([&] { return watch.expired(); }));
        bus.reset();
    }
    bool started = false;
    std::shared_ptr<kel::mq::Distribute> bus;
    std::shared_ptr<ServiceStub> stub;
};

TEST_F(StubWorld, AFortyPartMultiReplyBetweenTwoStubsArrivesWholeAndInOrderOnThreeWorkers) {
    // stub.svc (two workers) answers stub.caller (three workers): the parts
    // of one reply travel as separate messages and reach the caller's
    // workers one after another.
    SecondStub caller(ctx, pull, pub, "caller.process", 3, std::make_shared<CallerService>());
    ASSERT_TRUE(caller.started);
    // The check confirms that the caller's bus really runs three workers.
    ASSERT_EQ(caller.bus->process_thread()->size(), 3u);
    std::vector<std::pair<int, bool>> forty;
    for (int i = 1; i <= 40; ++i) {
        // The expected list is parts 1 to 40, with only part 40 final.
        forty.emplace_back(i, i == 40);
    }
    // A few calls at once, so parts of several replies share the workers.
    std::vector<std::shared_ptr<Parts>> calls;
    for (int round = 0; round < 4; ++round) {
        calls.push_back(collect(
            caller.stub->call_multi("stub.svc", "count", std::make_shared<Json>(Json{{"n", 40}}), 5), "part"));
    }
    for (const std::shared_ptr<Parts>& parts : calls) {
        // Each call must get all forty parts in order, even with four replies sharing the caller's
        // workers.
        EXPECT_EQ(parts->wait(40), forty) << parts->error().second;
    }
}

class HoldService : public kel::rpc::ServiceBaseEx {
public:
    // Shared with the test: the service goes with the stub.
    struct Gate {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    };
    explicit HoldService(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {
        set_service_name("stub.hold", "");
        register_cb_json("hold", &HoldService::on_hold, this);
    }
    void on_hold(JsonPtr, JsonPtr rsp, JsonPtr, std::shared_ptr<Closure> closure) {
        // The test waits on `entered` so it knows a bus worker is inside the method before it
        // releases its own references.
        m_gate->entered = true;
        // The method blocks its bus worker until the test opens the gate, then replies.
        EXPECT_TRUE(eventually([&] { return m_gate->open.load(); }));
        (*rsp)["held"] = true;
        closure->run();
    }

private:
    std::shared_ptr<Gate> m_gate;
};

TEST_F(StubWorld, AStubLastHeldByABusWorkerTakesItsBusDownThere) {
    // The bus worker that runs a request holds the stub; everyone else lets
    // go of the stub and its bus meanwhile, so the worker's reference is the
    // last one and the bus goes on that very worker.
    auto gate = std::make_shared<HoldService::Gate>();
    auto service = std::make_shared<HoldService>(gate);
    std::weak_ptr<HoldService> service_watch = service;
    auto holder = std::make_unique<SecondStub>(ctx, pull, pub, "hold.process", 2, std::move(service));
    ASSERT_TRUE(holder->started);
    std::weak_ptr<ServiceStub> stub_watch = holder->stub;
    std::weak_ptr<kel::mq::Distribute> bus_watch = holder->bus;
    // The future is dropped; the test only needs the request to run on the holder's worker.
    stub->call("stub.hold", "hold", std::make_shared<Json>(Json{{"x", 1}}), 5);
    ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
    holder->bus.reset();
    holder->stub.reset();
    holder.reset();
    // The stub outlives every reference the test held, because the busy worker still holds it.
    EXPECT_FALSE(stub_watch.expired());
    gate->open = true;
    // The service is the stub's last member to go, after the bus.
    EXPECT_TRUE(eventually([&] { return service_watch.expired(); }));
    EXPECT_TRUE(stub_watch.expired());
    EXPECT_TRUE(bus_watch.expired());
}

TEST_F(StubWorld, ACallThatIsNotSentEndsItsCountAndSpanAsAFailure) {
    auto metrics = kel::rpc::Server::get_instance()->metrics();
    struct Case {
        const char* method;
        Json params;
        bool throws;
    };
    const Case cases[] = {
        {"params_not_an_object", Json(5), true},
        {"params_empty", Json::object(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto call = [&] { return stub->call("peer.stub", c.method, std::make_shared<Json>(c.params), 5); };
        if (c.throws) {
            EXPECT_ANY_THROW(call());
        } else {
            EXPECT_THROW(call().get(), std::system_error);
        }
        std::shared_ptr<kel::rpc::metrics::MethodMetrics> record = metrics->find_metrics("peer.stub", c.method, false);
        ASSERT_TRUE(record);
        // Either way, the metrics record for the peer's method counts the call once in the total
        // and once as a failure.
        EXPECT_EQ(record->m_grand_total_num.load(), 1u);
        EXPECT_EQ(record->m_grand_total_failed_num.load(), 1u);
    }
}

TEST_F(StubWorld, ProtobufRequestsAndRepliesTravelAsJsonObjects) {
    // A protobuf request reaches the peer as a params object with every
    // field, defaults included, and "action".
    auto request = std::make_shared<Endpoint>();
    request->set_ip("10.9.8.7");
    request->set_port(77);
    ServiceStub::ValuePtr echoed = stub->call("peer.stub", "echo_params", request, 5).get();
    ASSERT_TRUE(echoed->IsObject());
    EXPECT_STREQ((*echoed)["ip"].GetString(), "10.9.8.7");
    EXPECT_EQ((*echoed)["port"].GetInt(), 77);
    Json sent = broker->wait_event([](const Json& ev) {
        return ev.value("event", "") == "stub" && ev.contains("doc") && ev["doc"].contains("params") &&
               ev["doc"]["params"].value("action", "") == "echo_params";
    });
    ASSERT_FALSE(sent.is_null()) << broker->raw_output();
    EXPECT_EQ(sent["doc"]["params"]["ip"], "10.9.8.7");
    EXPECT_EQ(sent["doc"]["params"]["port"], 77);
    // Fields left unset still travel with their defaults, such as an empty host and a false
    // is_multi_bind.
    EXPECT_EQ(sent["doc"]["params"]["host"], "");
    EXPECT_EQ(sent["doc"]["params"]["is_multi_bind"], false);
    // A request that expects a reply carries a non-empty id.
    EXPECT_FALSE(sent["doc"].value("id", "").empty());

    // A protobuf method of this stub answers with its response message.
    ServiceStub::ValuePtr answered = stub->call("stub.svc", "pb_echo", request, 5).get();
    ASSERT_TRUE(answered->IsObject());
    EXPECT_STREQ((*answered)["ip"].GetString(), "10.9.8.7");
    // pb_echo adds one to the port, so 77 comes back as 78, and the stub marks the reply final
    // with IsLast.
    EXPECT_EQ((*answered)["port"].GetInt(), 78);
    EXPECT_TRUE((*answered)["IsLast"].GetBool());

    // Params that do not fit the method's request message: error -1.
    try {
        // An object where the port number belongs cannot fill the Endpoint request, so the call
        // fails with -1 and a message starting with the parameter-error prefix.
        stub->call("stub.svc", "pb_echo", std::make_shared<Json>(Json{{"port", Json{{"not", "a number"}}}}), 5).get();
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), -1);
        EXPECT_EQ(std::string(e.what()).rfind("参数错误：", 0), 0u) << e.what();
    }
}

TEST(StubDocuments, ClassificationAndMasking) {
    using kel::rpc::compat::DocumentKind;
    struct Case {
        const char* json;
        DocumentKind kind;
    };
    const Case cases[] = {
        {R"({"params":{},"id":5})", DocumentKind::kRequest},
        {R"({"result":{},"id":"a"})", DocumentKind::kResult},
        {R"({"result":{},"id":""})", DocumentKind::kUnusable},
        {R"({"result":[],"error":{"code":1,"message":"m"},"id":"a"})", DocumentKind::kError},
        {R"({"result":[],"id":"a"})", DocumentKind::kUnusable},
        {R"({"error":{},"id":""})", DocumentKind::kUnusable},
        {R"([1,2])", DocumentKind::kUnusable},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        doc.Parse(c.json);
        EXPECT_EQ(kel::rpc::compat::classify_document(doc), c.kind) << c.json;
    }
    struct Name {
        const char* params;
        const char* name;
    };
    // An empty or non-string action falls back to FunID, and with neither present the name is
    // empty.
    for (const Name& n : {Name{R"({"action":"","FunID":7})", "7"}, Name{R"({"action":5,"FunID":9})", "9"},
                          Name{R"({})", ""}, Name{R"({"action":"go"})", "go"}}) {
        rapidjson::Document doc;
        doc.Parse(n.params);
        EXPECT_EQ(kel::rpc::compat::method_name(doc), n.name) << n.params;
    }
    struct Final {
        const char* json;
        bool final_part;
    };
    // A group above 1, such as 2, marks a non-final part. Group 0, a string group and a group of
    // 2^32 all count as final, and IsLast true makes a group-1 part final. With no group, IsLast
    // decides.
    for (const Final& f : {Final{R"({"group":2,"result":{}})", false}, Final{R"({"group":0,"result":{}})", true},
                           Final{R"({"group":"1","result":{}})", true},
                           Final{R"({"group":4294967296,"result":{}})", true},
                           Final{R"({"group":1,"result":{"IsLast":true}})", true},
                           Final{R"({"result":{"IsLast":false}})", false}}) {
        rapidjson::Document doc;
        doc.Parse(f.json);
        EXPECT_EQ(kel::rpc::compat::is_final_reply(doc), f.final_part) << f.json;
    }
    // Only the token's value is masked, even with an escaped quote inside it. The spacing around
    // the colon is kept.
    EXPECT_EQ(kel::rpc::compat::mask_token(R"({"params":{"token" : "a\"b","x":1}})"),
              R"({"params":{"token" : "***","x":1}})");
}

}  // namespace

namespace {

class EmptyService : public kel::rpc::ServiceBaseEx {
public:
    // The service registers no methods, so no request to it can name a known action.
    EmptyService() { set_service_name("empty.svc", ""); }
};

TEST(StubDocuments, UnusableBodiesEndWithMinusOneAndOtherPacketTypesWithZero) {
    ServiceStub stub(std::make_shared<EmptyService>());
    // The bodies are text that is not JSON, an array, raw bytes, a non-object params, an empty
    // params with an id, an unknown action, a result for an id never sent, an error code given as
    // a string, an error code of 2^32, and a document with only a method.
    const std::string bodies[] = {
        "not json",
        "[1,2]",
        "\xff\xfe\xfd",
        R"({"params":3,"id":"x"})",
        R"({"params":{},"id":"x"})",
        R"({"params":{"action":"nosuch"}})",
        R"({"result":{},"id":"never-sent"})",
        R"({"error":{"code":"5","message":"m"},"id":"x"})",
        R"({"error":{"code":4294967296,"message":"m"},"id":"x"})",
        R"({"method":"x"})",
    };
    for (const std::string& body : bodies) {
        kel::mq::MsgProperty prop;
        prop.from = "peer";
        EXPECT_EQ(stub.handle_asyn_message("empty.svc", std::move(prop), body.data(),
                                           static_cast<int>(body.size())),
                  -1)
            << body;
    }
    kel::mq::MsgProperty topic;
    // For a kPacketP property, even a body that is not JSON is answered with 0.
    topic.type = kel::mq::kPacketP;
    EXPECT_EQ(stub.handle_asyn_message("empty.svc", std::move(topic), "x", 1), 0);
}

}  // namespace
