#pragma once

// A server session without a socket: it records what the service sends and
// asks, so the service's policies can be checked frame by frame. Frames are
// handed to Service::on_receive as the transport would (the envelope bytes,
// without the length prefix).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/transports/rpc_session.h"

namespace kel_test {

// What a fake session saw; outlives the session.
struct SessionRecord {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> sent;
    std::vector<int> disconnects;

    std::vector<kel::rpc::RpcMessage> replies() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<kel::rpc::RpcMessage> out;
        for (const auto& bytes : sent) {
            kel::rpc::RpcMessage env;
            env.ParseFromString(bytes);
            out.push_back(env);
        }
        return out;
    }

    std::vector<int> closes() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnects;
    }

    // Waits until `n` messages were sent.
    bool wait_sent(size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sent.size() >= n; });
    }
};

class FakeSession : public kel::rpc::rpc_server_session,
                    public std::enable_shared_from_this<FakeSession> {
public:
    FakeSession(uint64_t id, std::shared_ptr<SessionRecord> record)
        : rpc_server_session(kel::rpc::kCommunicationTcp), m_id(id), m_record(std::move(record)) {}

    bool safe_send_pack(const char* data, std::size_t len) override {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->sent.emplace_back(data, len);
        m_record->cond.notify_all();
        return true;
    }
    uint64_t wrap_id() override { return m_id; }
    void wrap_start_heartbeat(int) override {}
    void wrap_stop_heartbeat() override {}
    void wrap_disconnect(int delay) override {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->disconnects.push_back(delay);
        m_record->cond.notify_all();
    }
    bool get_endpoint(std::string& ip, int& port) override {
        ip = "127.0.0.1";
        port = 40000 + static_cast<int>(m_id);
        return true;
    }
    std::shared_ptr<kel::rpc::rpc_server_session> get_shared_ptr() override {
        return shared_from_this();
    }

private:
    uint64_t m_id;
    std::shared_ptr<SessionRecord> m_record;
};

// The envelope of a request to `method` of `service` with a SubscribeReq
// whose topic is `topic`.
inline std::string request_frame(uint64_t id, const std::string& service, const std::string& method,
                                 const std::string& topic, const std::string& auth = std::string(),
                                 const std::string& tracing = std::string()) {
    kel::rpc::RpcMessage env;
    env.set_serialize_type(kel::rpc::kSerializeProtobuf);
    kel::rpc::Request* request = env.mutable_request();
    request->set_id(id);
    request->set_service_name(service);
    request->set_method_name(method);
    kel::rpc::SubscribeReq body;
    body.set_topic(topic);
    request->set_serialized_request(body.SerializeAsString());
    request->set_type_name(body.GetDescriptor()->full_name());
    request->set_authentication_data(auth);
    request->set_tracing_key(tracing);
    return env.SerializeAsString();
}

// The content of a reply's SubscribeRsp.
inline std::string reply_content(const kel::rpc::RpcMessage& env) {
    kel::rpc::SubscribeRsp rsp;
    rsp.ParseFromString(env.response().serialized_response());
    return rsp.content();
}

}  // namespace kel_test
