/*
 * Tests the name-service client bases through small subclasses: CannedNsClient feeds one canned
 * answer to the registered callback, and ListSource feeds a two-node list. The tests cover the
 * default intervals of 3, the setters, the order of added names (duplicates kept), adds from
 * several threads, how the three callback flags arrive, and that registering a second callback
 * replaces the first.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/naming/ns_client.h"
#include "rpc/naming/ns_local_client.h"

namespace kel {
namespace rpc {
namespace {

// The least an implementation needs: the pure operations, one of which
// hands a canned answer to the callback.
class CannedNsClient : public NsClient {
public:
    explicit CannedNsClient(const std::string& name) : NsClient(name) {}

    int type() override { return 0; }
    void start_loop_upload(ServiceMap*) override {}
    void start_loop_download() override { m_download_started = true; }
    bool sync_get_endpoints_all() override { return true; }
    void sync_get_endpoints(const std::string& name) override {
        name_service::QueryServiceListRsp rsp;
        rsp.add_service_infos()->set_service_name(name);
        // The flags are sent as true, true, false so the test below can tell each position apart.
        m_callback(kel::Try<name_service::QueryServiceListRsp>(std::move(rsp)), name, true, true,
                   false);
    }
    bool download_started() const { return m_download_started; }
};

// A fresh client has both intervals at 3, no names and no open subscription, and its download loop
// has not started.
TEST(NsClientTest, StartsWithThreeSecondIntervalsAndNoNames) {
    CannedNsClient client("rpc.name_service");
    EXPECT_EQ(client.name(), "rpc.name_service");
    EXPECT_EQ(client.get_send_inval(), 3);
    EXPECT_EQ(client.get_get_inval(), 3);
    EXPECT_TRUE(client.get_client_names().empty());
    EXPECT_FALSE(client.is_ns_open_sub());
    EXPECT_FALSE(client.download_started());
    client.async_get_endpoints_all();  // nothing in the base

    client.set_send_inval(1);
    client.set_get_inval(7);
    EXPECT_EQ(client.get_send_inval(), 1);
    EXPECT_EQ(client.get_get_inval(), 7);
    client.set_endpoint(endpoint_from_string("tcp://127.0.0.1:8090"));
    EXPECT_EQ(client.get_endpoint().port(), 8090);
}

TEST(NsClientTest, NamesAreKeptInOrderWithDuplicates) {
    CannedNsClient client("rpc.name_service");
    client.add_client_name("a.service");
    client.add_client_name("b.service");
    client.add_client_name("a.service");
    EXPECT_EQ(client.get_client_names(),
              (std::vector<std::string>{"a.service", "b.service", "a.service"}));
}

// With 4 threads adding 250 names each, 1000 names must be kept; a lost add under contention would
// leave fewer.
TEST(NsClientTest, NamesAddedFromManyThreadsAreAllKept) {
    CannedNsClient client("rpc.name_service");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&client, t] {
            for (int i = 0; i < 250; ++i) {
                client.add_client_name("s" + std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(client.get_client_names().size(), 1000u);
}

TEST(NsClientTest, AnswersReachTheRegisteredCallbackWithTheirFlags) {
    CannedNsClient client("rpc.name_service");
    std::string queried;
    // The flags start as the opposite of what the canned answer sends, so each check proves the
    // callback wrote that position.
    bool flags[3] = {false, false, true};
    size_t records = 0;
    client.register_cb([&](kel::Try<name_service::QueryServiceListRsp>&& result,
                           const std::string& name, bool replace, bool log_each,
                           bool clear_on_error) {
        queried = name;
        flags[0] = replace;
        flags[1] = log_each;
        flags[2] = clear_on_error;
        // The canned response holds exactly one service info, so a count of 1 also shows the
        // response was passed through intact.
        records = result.value().service_infos_size();
    });
    client.sync_get_endpoints("a.service");
    EXPECT_EQ(queried, "a.service");
    EXPECT_TRUE(flags[0]);
    EXPECT_TRUE(flags[1]);
    EXPECT_FALSE(flags[2]);
    EXPECT_EQ(records, 1u);
}

// A local client that hands a fixed list straight to the callback when start_loop is called.
class ListSource : public NsLocalClient {
public:
    ListSource() : NsLocalClient("local") {}
    void init() override {}
    void start_loop() override {
        // Two default nodes, one with port 9; the test only checks the count.
        std::vector<ServiceNode> nodes(2);
        nodes[1].endpoint.set_port(9);
        m_callback(std::move(nodes));
    }
    // Reads the base's m_get_inval directly, to show that set_get_inval changes that field.
    int interval() const { return m_get_inval; }
};

TEST(NsLocalClientTest, DeliversListsThroughTheLatestCallback) {
    ListSource source;
    EXPECT_EQ(source.interval(), 3);
    source.set_get_inval(10);
    EXPECT_EQ(source.interval(), 10);
    size_t first = 0;
    size_t second = 0;
    source.register_cb([&](std::vector<ServiceNode>&& nodes) { first = nodes.size(); });
    source.register_cb([&](std::vector<ServiceNode>&& nodes) { second = nodes.size(); });
    source.start_loop();
    // The first lambda never runs, because the second register_cb replaced it.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 2u);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
