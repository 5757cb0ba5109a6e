// Registration of a service with the name services listed in a YAML file:
// the endpoint order of the list, the reading of the file, and the
// Keepalive calls that reach two real name services (helpers/name_server.cpp,
// each a process of its own) while the watched file changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "naming_support.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/peer_process.h"
#include "support/scratch.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::HelperProcess;
using kel_test::LogCapture;
using kel_test::eventually;

Endpoint ep(const std::string& text) { return endpoint_from_string(text); }

TEST(EndpointOrderTest, OrdersByAddressPortTypeAndProtocol) {
    struct Case {
        const char* less;
        const char* more;
    };
    const Case cases[] = {
        {"tcp://10.0.0.1:9000", "tcp://10.0.0.2:1"},
        {"tcp://10.0.0.1:80", "tcp://10.0.0.1:81"},
        {"tcp://10.0.0.1:80", "udp://10.0.0.1:80"},
        {"tcp://10.0.0.1:80", "tcp://10.0.0.1:80|http"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(ep(c.less) < ep(c.more)) << c.less << " < " << c.more;
        EXPECT_FALSE(ep(c.more) < ep(c.less)) << c.more << " < " << c.less;
    }
    // Equal endpoints are equivalent, whatever their other fields.
    Endpoint a = ep("tcp://10.0.0.1:80");
    Endpoint b = a;
    b.set_host("named");
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);

    // Distinct endpoints are never taken for one entry.
    std::set<Endpoint> set;
    for (int port = 1; port <= 200; ++port) {
        set.insert(ep("tcp://127.0.0.1:" + std::to_string(port)));
        set.insert(ep("udp://127.0.0.1:" + std::to_string(port)));
        set.insert(ep("tcp://127.0.0.2:" + std::to_string(port)));
    }
    set.insert(ep("tcp://127.0.0.1:5"));
    EXPECT_EQ(set.size(), 600u);
}

std::unique_ptr<Service> listed_service(const std::string& name = "kel.nstest.Listed") {
    auto base = std::make_shared<ServiceBase>();
    base->set_service_name(name, "");
    auto service = std::make_unique<Service>(base, false);
    service->set_endpoint(endpoint_from_string("tcp://127.0.0.1:0"));
    return service;
}

std::string ns_file(const std::vector<std::string>& endpoints) {
    std::string text = "ns_support:\n";
    for (const auto& e : endpoints) {
        text += "  - service_remark: listed\n    endpoint: " + e + "\n";
    }
    return text;
}

TEST(ListedNsTest, TheFileSetsTheListOrKeepsIt) {
    LogCapture& log = LogCapture::instance();
    kel_test::Scratch scratch;
    auto service = listed_service();
    const std::string path = scratch.path("ns.yaml");
    const std::set<Endpoint> two{ep("tcp://127.0.0.1:7001"), ep("tcp://127.0.0.1:7002")};

    scratch.write("ns.yaml", ns_file({"tcp://127.0.0.1:7001", "tcp://127.0.0.1:7002",
                                      "tcp://127.0.0.1:7001"}) +
                                 "  - just a scalar\n  - service_remark: no endpoint\n");
    service->refresh_ns_endpoints(path);
    EXPECT_EQ(service->ns_endpoints(), two);

    // Files that do not hold the sequence leave the list as it is.
    const char* keep[] = {
        "other: 1\n",
        "ns_support: scalar\n",
        "ns_support:\n  endpoint: tcp://127.0.0.1:7009\n",
    };
    for (const char* text : keep) {
        scratch.write("ns.yaml", text);
        service->refresh_ns_endpoints(path);
        EXPECT_EQ(service->ns_endpoints(), two) << text;
    }
    service->refresh_ns_endpoints(scratch.path("missing.yaml"));
    EXPECT_EQ(service->ns_endpoints(), two);
    EXPECT_TRUE(log.contains("refresh_ns_endpoints filed.(exception:"));

    scratch.write("ns.yaml", "ns_support:\n");
    service->refresh_ns_endpoints(path);
    EXPECT_EQ(service->ns_endpoints(), two);  // an empty value is no sequence
    scratch.write("ns.yaml", ns_file({"tcp://127.0.0.1:7003"}));
    service->refresh_ns_endpoints(path);
    EXPECT_EQ(service->ns_endpoints(), std::set<Endpoint>{ep("tcp://127.0.0.1:7003")});
}

// Moves the file's modification time on, so that the next poll sees it.
void touch_later(const std::string& path, int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ListedNsTest, KeepalivesReachEveryListedNameServiceAndFollowTheFile) {
    kel_test::in_own_process([] {
        kel_test::Scratch scratch;
        HelperProcess name_servers[2];
        int ports[2];
        std::string dirs[2];
        for (int i = 0; i < 2; ++i) {
            dirs[i] = scratch.path("ns" + std::to_string(i));
            ASSERT_EQ(::mkdir(dirs[i].c_str(), 0755), 0);
            ports[i] = kel_test::free_port();
            ASSERT_TRUE(name_servers[i].start(
                {KEL_NAME_SERVER, dirs[i], std::to_string(ports[i]), "1500"}, dirs[i] + "/out"));
            ASSERT_TRUE(eventually([&] { return !kel_test::read_file(dirs[i] + "/name_server.port").empty(); }))
                << name_servers[i].output();
        }
        const std::string a = "tcp://127.0.0.1:" + std::to_string(ports[0]);
        const std::string b = "tcp://127.0.0.1:" + std::to_string(ports[1]);
        const std::string path = scratch.write("ns.yaml", ns_file({a, b}));

        Server* server = Server::instance("listed_ns");
        auto owned = listed_service();
        Service* service = owned.get();
        ASSERT_TRUE(server->add_service(std::move(owned)));
        ASSERT_TRUE(server->start(scratch.path("missing.ini")));
        ASSERT_TRUE(service->register_with_other_name_service(path, true));
        EXPECT_FALSE(service->register_with_other_name_service(path, true));

        const std::string line = "keepalive kel.nstest.Listed tcp://127.0.0.1:";
        auto count = [&](int i) { return kel_test::count_in_file(dirs[i] + "/out", line); };
        ASSERT_TRUE(eventually([&] { return count(0) > 0 && count(1) > 0; }, 5000))
            << name_servers[0].output() << name_servers[1].output();

        // About one a second to each.
        const int start[2] = {count(0), count(1)};
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        for (int i = 0; i < 2; ++i) {
            const int sent = count(i) - start[i];
            EXPECT_GE(sent, 2) << "name service " << i;
            EXPECT_LE(sent, 5) << "name service " << i;
        }

        // The file now lists only the second one: within the 3 s watch interval
        // the first one stops hearing from the service.
        scratch.write("ns.yaml", ns_file({b}));
        touch_later(path, 5);
        ASSERT_TRUE(eventually([&] { return service->ns_endpoints().size() == 1; }, 5000));
        EXPECT_EQ(service->ns_endpoints(), std::set<Endpoint>{ep(b)});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a call in flight lands
        const int frozen = count(0);
        const int going = count(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(count(0), frozen);
        EXPECT_GE(count(1), going + 1);
    });
}

// A server configured to keep no client callback pool still registers:
// the Keepalive replies then complete on the I/O thread.
TEST(ListedNsTest, KeepalivesGoOutWithoutAClientCallbackPool) {
    kel_test::Scratch scratch;
    HelperProcess name_server;
    const std::string dir = scratch.path("ns");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const int port = kel_test::free_port();
    ASSERT_TRUE(name_server.start({KEL_NAME_SERVER, dir, std::to_string(port), "1500"}, dir + "/out"));
    ASSERT_TRUE(eventually([&] { return !kel_test::read_file(dir + "/name_server.port").empty(); }))
        << name_server.output();
    const std::string path = scratch.write("ns.yaml", ns_file({"tcp://127.0.0.1:" + std::to_string(port)}));
    const std::string conf = scratch.write("server.ini", "[rpc]\ndisable_client_multi_thread_cb=1\n");

    Server* server = Server::instance("listed_ns_no_pool");
    auto owned = listed_service();
    Service* service = owned.get();
    ASSERT_TRUE(server->add_service(std::move(owned)));
    ASSERT_TRUE(server->start(conf));
    ASSERT_EQ(server->special_pool(), nullptr);
    ASSERT_TRUE(service->register_with_other_name_service(path, false));

    const std::string line = "keepalive kel.nstest.Listed tcp://127.0.0.1:";
    EXPECT_TRUE(eventually([&] { return kel_test::count_in_file(dir + "/out", line) >= 2; }, 5000))
        << name_server.output();
}

// A link whose target is missing cannot be watched: the watch is refused,
// nothing is thrown at the caller.
TEST(ListedNsTest, AWatchOfALinkWithoutTargetIsRefused) {
    kel_test::Scratch scratch;
    auto service = listed_service();
    const std::string link = scratch.path("ns.yaml");
    ASSERT_EQ(::symlink(scratch.path("missing.yaml").c_str(), link.c_str()), 0);
    bool watched = true;
    EXPECT_NO_THROW(watched = service->open_monitor_file(link, 3));
    EXPECT_FALSE(watched);
}

// Starts a name server helper in a folder of its own; its port, or 0.
int start_name_server(kel_test::Scratch& scratch, const std::string& name, HelperProcess& process) {
    const std::string dir = scratch.path(name);
    if (::mkdir(dir.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot make " << dir;
        return 0;
    }
    const int port = kel_test::free_port();
    if (!process.start({KEL_NAME_SERVER, dir, std::to_string(port), "1500"}, dir + "/out")) {
        ADD_FAILURE() << "name server did not start";
        return 0;
    }
    if (!eventually([&] { return !kel_test::read_file(dir + "/name_server.port").empty(); })) {
        ADD_FAILURE() << process.output();
        return 0;
    }
    return port;
}

// The watched list file goes wrong in the ways deploys make it: a link
// whose target is gone, a file removed, a file replaced by rename. In each
// case the server keeps running and the service's Keepalives go on; the
// renamed file's list is taken, and the link's once its target is back.
TEST(ListedNsTest, KeepalivesGoOnWhateverHappensToTheWatchedFile) {
    kel_test::in_own_process([] {
        kel_test::Scratch scratch;
        HelperProcess name_servers[2];
        const int first_port = start_name_server(scratch, "ns0", name_servers[0]);
        const int second_port = start_name_server(scratch, "ns1", name_servers[1]);
        ASSERT_NE(first_port, 0);
        ASSERT_NE(second_port, 0);
        const std::string a = "tcp://127.0.0.1:" + std::to_string(first_port);
        const std::string b = "tcp://127.0.0.1:" + std::to_string(second_port);

        const std::string target = scratch.write("target.yaml", ns_file({a}));
        const std::string link = scratch.path("link.yaml");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        const std::string removed = scratch.write("removed.yaml", ns_file({a}));
        const std::string renamed = scratch.write("renamed.yaml", ns_file({a}));

        const char* const kLinked = "kel.nstest.Linked";
        const char* const kRemoved = "kel.nstest.Removed";
        const char* const kRenamed = "kel.nstest.Renamed";
        Server* server = Server::instance("listed_ns_watch");
        Service* services[3] = {};
        const char* const names[3] = {kLinked, kRemoved, kRenamed};
        for (int i = 0; i < 3; ++i) {
            auto owned = listed_service(names[i]);
            services[i] = owned.get();
            ASSERT_TRUE(server->add_service(std::move(owned)));
        }
        Service* linked = services[0];
        Service* gone = services[1];
        Service* replaced = services[2];
        ASSERT_TRUE(server->start(scratch.path("missing.ini")));
        ASSERT_TRUE(linked->register_with_other_name_service(link, true));
        ASSERT_TRUE(gone->register_with_other_name_service(removed, true));
        ASSERT_TRUE(replaced->register_with_other_name_service(renamed, true));

        // Keepalives of one service heard by one name server.
        auto heard = [&](int server_index, const char* service) {
            return kel_test::count_in_file(name_servers[server_index].output_path(),
                                           std::string("keepalive ") + service + " tcp://127.0.0.1:");
        };
        ASSERT_TRUE(eventually([&] { return heard(0, kLinked) > 0 && heard(0, kRemoved) > 0 && heard(0, kRenamed) > 0; },
                               5000))
            << name_servers[0].output();

        ASSERT_EQ(::unlink(target.c_str()), 0);  // the link dangles
        ASSERT_EQ(::unlink(removed.c_str()), 0);
        const std::string fresh = scratch.write("renamed.new", ns_file({b}));
        touch_later(fresh, 5);
        ASSERT_EQ(::rename(fresh.c_str(), renamed.c_str()), 0);

        // Within a watch interval the renamed file's list is taken; one more
        // interval lets every watcher poll its changed file.
        ASSERT_TRUE(eventually([&] { return replaced->ns_endpoints() == std::set<Endpoint>{ep(b)}; }, 6000));
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        EXPECT_TRUE(server->is_started());
        EXPECT_EQ(linked->ns_endpoints(), std::set<Endpoint>{ep(a)});
        EXPECT_EQ(gone->ns_endpoints(), std::set<Endpoint>{ep(a)});
        const int linked_before = heard(0, kLinked);
        const int removed_before = heard(0, kRemoved);
        const int renamed_before = heard(1, kRenamed);
        EXPECT_TRUE(eventually(
            [&] {
                return heard(0, kLinked) >= linked_before + 2 && heard(0, kRemoved) >= removed_before + 2 &&
                       heard(1, kRenamed) >= renamed_before + 2;
            },
            6000))
            << name_servers[0].output() << name_servers[1].output();

        // The link's target comes back with another list: the next poll
        // takes it.
        scratch.write("target.yaml", ns_file({b}));
        touch_later(target, 10);
        ASSERT_TRUE(eventually([&] { return linked->ns_endpoints() == std::set<Endpoint>{ep(b)}; }, 6000));
        EXPECT_TRUE(eventually([&] { return heard(1, kLinked) > 0; }, 5000)) << name_servers[1].output();
        EXPECT_TRUE(server->is_started());
    });
}

}  // namespace
}  // namespace rpc
}  // namespace kel
