#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rpc/naming/ns_client.h"
#include "rpc/protocol/name_service.pb.h"

namespace kel {
namespace rpc {

class Client;

// The name-service client of the framework's own name service
// "rpc.name_service". It registers the server's marked services with one
// one-way "Keepalive" per service at every upload tick, and learns the
// endpoint lists of the services the server's clients call with
// "GetEndpoints": by polling (mode 0), or by fetching at start and following
// the pushes of "topic.push.endpoint.<name>" through the server's bus or
// multicast subscription (mode 1) or through its internal client's channels
// (mode 2). Every answer goes to the registered callback; the pushes go to
// the server's push route.
//
// Owned by the server (shared pointer); its internal client is owned by the
// server's client map. The loops run on one of the server's event loops,
// continuations (and so the callback) on the thread that completes the call;
// the synchronous fetches on the caller's thread. Timers and continuations
// hold the object by plain pointer: the server stops its event loops before
// it drops this object.
class DefaultNsClient : public NsClient {
public:
    enum SubscribeType : int32_t {
        kSubscribePoll = 0,
        kSubscribeServer = 1,
        kSubscribeClient = 2,
    };

    // The service of every call and the prefix of the pushed topics.
    static constexpr const char* kNameService = "rpc.name_service";
    static constexpr const char* kEndpointTopic = "topic.push.endpoint";
    // An interval of 0 or less (a missing setting) means this many seconds.
    static constexpr int kDefaultInterval = 3;

    // How long the fetches wait and how late the delayed ones run. The
    // defaults are the framework's; tests shorten them.
    struct Timings {
        // Wait for the answer of one name in sync_get_endpoints_all.
        std::chrono::milliseconds sync_all_wait{1000};
        // Wait for the answer in sync_get_endpoints.
        std::chrono::milliseconds sync_one_wait{3000};
        // Delay of the follow-up fetch after a synchronous one (mode 1).
        std::chrono::milliseconds follow_up_delay{3000};
        // Delay of the refresh of every name after the link was lost.
        std::chrono::milliseconds refresh_delay{3000};
        // Interval between the attempts of that refresh.
        std::chrono::milliseconds refresh_retry{3000};
    };

    // Makes the internal client of "rpc.name_service" and hands it to the
    // server; when the server already holds a client of that name, that one
    // is used.
    explicit DefaultNsClient(const std::string& name);
    ~DefaultNsClient() override;

    int type() override { return 0; }
    bool is_ns_open_sub() override { return m_subscribe_type != kSubscribePoll; }
    void add_client_name(const std::string& name) override;
    void start_loop_upload(ServiceMap* services) override;
    void start_loop_download() override;
    bool sync_get_endpoints_all() override;
    void sync_get_endpoints(const std::string& name) override;
    void async_get_endpoints_all() override;

    // Set before any loop runs or fetch is made (not guarded).
    void set_timings(const Timings& timings) { m_timings = timings; }
    const Timings& timings() const { return m_timings; }

    // Stored unchecked; set before any loop runs.
    void set_subscribe_type(SubscribeType type) { m_subscribe_type = type; }
    SubscribeType subscribe_type() const { return m_subscribe_type; }
    // Follows the pushes of the name's topic (modes 1 and 2).
    void subscribe(const std::string& name);
    // Fetches one name now (delay 0 or less) or once after `delay_seconds`;
    // the answer goes to the callback with (true, true, true).
    void async_get_endpoints(const std::string& name, int delay_seconds);

    // The internal client (owned by the server), null without a server.
    Client* inner_client() const { return m_client; }
    // The registration messages, once the first upload tick built them
    // (upload loop thread only).
    const std::vector<name_service::KeepaliveInfoReq>& keepalive_reqs() const {
        return m_keepalive_reqs;
    }
    // The topic whose pushes carry the endpoint changes of `name`.
    static std::string endpoint_topic(const std::string& name);
    // The interval in milliseconds: seconds x 1000, or the default for 0 or
    // less.
    static int interval_ms(int seconds);

private:
    // One upload tick (upload loop thread).
    void upload_once(ServiceMap* services);
    // One download tick (download loop thread).
    void download_once();
    // Fetches one name once after `delay` (event-loop thread); the answer
    // goes to the callback with (true, true, true).
    void fetch_later(const std::string& name, std::chrono::milliseconds delay);
    // Routes the pushes of `topic` to the server's endpoint handler (once
    // per topic).
    void route_topic(const std::string& topic);

    std::vector<name_service::KeepaliveInfoReq> m_keepalive_reqs;
    Client* m_client = nullptr;
    SubscribeType m_subscribe_type = kSubscribePoll;
    Timings m_timings;
    // Topics already routed to the server's endpoint handler.
    std::set<std::string> m_routed_topics;
    std::mutex m_routed_mutex;
};

}  // namespace rpc
}  // namespace kel
