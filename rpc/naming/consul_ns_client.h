#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "rpc/naming/consul.h"
#include "rpc/naming/ns_client.h"

namespace kel {
namespace rpc {

// The name-service client for a Consul agent: owns the process's `Consul`
// object, hands it every service of the server that is marked for the name
// service, and polls the agent's catalog for the services the server's
// clients call, passing each answer to the endpoint-result callback.
//
// Created by the server's name-server set-up and owned by the server until
// exit. `add_client_name` may be called from any thread; the upload and the
// first fetches run on the server's start-up thread; download answers reach
// the callback on the thread that completes the agent call.
class ConsulNsClient : public NsClient, public std::enable_shared_from_this<ConsulNsClient> {
public:
    explicit ConsulNsClient(const std::string& name);
    ~ConsulNsClient() override;

    std::shared_ptr<Consul> get_consul() { return m_consul; }

    int type() override { return 1; }
    // Starts the download loop on first use, then records the name.
    void add_client_name(const std::string& name) override;
    // Registers the marked services with the agent (an id already recorded
    // is not registered twice); the Consul object's own loops keep them
    // registered.
    void start_loop_upload(ServiceMap* services) override;
    // Polls the catalog of every followed name every `m_get_inval` seconds;
    // at most once.
    void start_loop_download() override;
    // Fetches every followed name now, one after the other; always true.
    bool sync_get_endpoints_all() override;
    // Fetches one name and waits up to 3000 ms (longer throws the futures
    // library's time-out); the answer reaches the callback on this thread.
    void sync_get_endpoints(const std::string& name) override;

    // The service ID under which a service with that full name and endpoint
    // is registered.
    static std::string service_id(const std::string& full_name, const Endpoint& endpoint);

private:
    // One run of the download loop (on the loop's thread).
    void download_run();

    std::shared_ptr<Consul> m_consul;
    // Guards the check and set of m_download_started.
    std::mutex m_loop_mutex;
};

}  // namespace rpc
}  // namespace kel
