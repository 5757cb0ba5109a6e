#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/future/try.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

class Service;

// The server's link to a name service, whatever the service is (the
// framework's own, or a Consul agent): it keeps the server's services
// registered and learns the endpoints of the services the server's clients
// call. This interface holds what every implementation shares: the name
// server's endpoint, the upload and download intervals, the names of the
// services whose endpoints are wanted and the callback every query result
// goes to.
//
// Owned by the server (shared pointer) from configuration to shutdown.
// `add_client_name` may be called from any thread; the setters are meant
// for set-up, before the loops start. The callback runs on the thread that
// completes the query (an event-loop thread or a reply worker).
class NsClient {
public:
    // (result, queried service name, replace, log_each, clear_on_error):
    // replace - the answer replaces the client's whole endpoint list, else
    //   each endpoint is added;
    // log_each - each endpoint of the answer is logged at debug level;
    // clear_on_error - a failed query empties the client's endpoint list.
    using Callback = std::function<void(kel::Try<name_service::QueryServiceListRsp>&&,
                                        const std::string&, bool, bool, bool)>;
    using ServiceMap = std::map<std::string, std::unique_ptr<Service>>;

    explicit NsClient(const std::string& name);
    virtual ~NsClient();

    NsClient(const NsClient&) = delete;
    NsClient& operator=(const NsClient&) = delete;

    // 0 for the framework's own name service, 1 for Consul.
    virtual int type() = 0;
    // True when endpoint changes arrive by topic subscription instead of
    // polling.
    virtual bool is_ns_open_sub();
    // Appends the name to the wanted services (duplicates are kept).
    virtual void add_client_name(const std::string& name);
    // Starts registering the given services every `m_send_inval` seconds;
    // services created without the registration flag are skipped.
    virtual void start_loop_upload(ServiceMap* services) = 0;
    // Starts downloading the endpoints of every wanted service every
    // `m_get_inval` seconds.
    virtual void start_loop_download() = 0;
    // Fetches the endpoints of every wanted service now and waits; false when
    // the fetch failed.
    virtual bool sync_get_endpoints_all() = 0;
    // Fetches one service's endpoints now and waits; the outcome reaches the
    // callback.
    virtual void sync_get_endpoints(const std::string& name) = 0;
    // Fetches the endpoints of every wanted service without waiting; nothing
    // here.
    virtual void async_get_endpoints_all();

    void set_send_inval(int seconds) { m_send_inval = seconds; }
    void set_get_inval(int seconds) { m_get_inval = seconds; }
    int get_send_inval() const { return m_send_inval; }
    int get_get_inval() const { return m_get_inval; }
    void set_endpoint(const Endpoint& endpoint) { m_endpoint = endpoint; }
    Endpoint& get_endpoint() { return m_endpoint; }
    const std::string& name() const { return m_name; }
    void register_cb(Callback callback) { m_callback = std::move(callback); }
    // A copy of the wanted service names, in the order added.
    std::vector<std::string> get_client_names() const;

protected:
    int m_send_inval = 3;
    int m_get_inval = 3;
    Endpoint m_endpoint;
    std::string m_name;
    // Guarded by m_mutex, which is never held while calling out: the
    // server adds names under its client lock, and the calls take it.
    std::vector<std::string> m_client_names;
    mutable std::mutex m_mutex;
    bool m_download_started = false;
    Callback m_callback;
};

}  // namespace rpc
}  // namespace kel
