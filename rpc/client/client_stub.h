#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "core/threadpool/base_thread_pool.h"
#include "rpc/client/client_channel.h"
#include "rpc/ext/flux.h"
#include "rpc/ext/method_descriptor.h"

namespace kel {
namespace rpc {

// The channel of a client built over a service living in this process:
// instead of encoding and sending, it runs each call on the client's
// ServiceBase in a pool of its own and feeds the results back through the
// ordinary reply path, so that callers get the same futures, time-outs and
// errors as with a remote service. Only protobuf requests are served.
//
// Owned by its client. Senders run on the callers' threads and only register
// and queue; service methods run on the stub's pool; the done functions run
// wherever the service runs the call's closure.
class ClientStub : public ClientChannel {
public:
    ClientStub(Client* client, int thread_num);
    ~ClientStub() override;

    // Stops the pool and waits for the calls in hand, so that none of them
    // reaches the client afterwards; queued calls are dropped. The client
    // calls it first when it is destroyed. A no-op on one of the pool's own
    // workers.
    void stop();

    bool message_encode_send_pb(const std::string& method, const Option& option,
                                std::shared_ptr<google::protobuf::Message> request,
                                std::string& error,
                                std::shared_ptr<RequestContext> context) override;

    // Runs one call on the local service (on the pool).
    void inner_invoke(const std::string& method, std::shared_ptr<MethodDescriptor> descriptor,
                      const std::string& authentication_data,
                      std::shared_ptr<google::protobuf::Message> request, uint64_t id);

    // Done functions of the calls' closures.
    void on_serv_done(uint64_t id, std::shared_ptr<google::protobuf::Message> response,
                      std::shared_ptr<Error> error);
    void on_serv_done_multi(uint64_t id, std::shared_ptr<google::protobuf::Message> response,
                            std::shared_ptr<Error> error, std::shared_ptr<bool> last);
    void on_serv_done_flux(uint64_t id,
                           std::shared_ptr<Flux<std::shared_ptr<google::protobuf::Message>>> flux,
                           std::shared_ptr<Error> error);

private:
    // Queues the call on the pool; the task holds the stub only while it runs.
    void queue(std::string method, std::shared_ptr<MethodDescriptor> descriptor,
               std::string authentication_data, std::shared_ptr<google::protobuf::Message> request,
               uint64_t id);
    // Completes call `id` with an error reply.
    void reply_error(uint64_t id, ErrorCode code, const std::string& text);

    std::shared_ptr<kel::util::base::ThreadPool> m_pool;
    // The stub whose task the calling thread is running, if any.
    static thread_local const ClientStub* t_worker_of;
};

}  // namespace rpc
}  // namespace kel
