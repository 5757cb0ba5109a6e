/*
 * Runs the gateway login of one channel as a chain of up to three calls, each started from the
 * previous call's continuation: protocol confirmation, key exchange and, when login data is set,
 * the relayed login. verify_credential copies the authenticator's callbacks, service name and
 * close policy into a fresh Attempt that shares the mutex-guarded Settings. Each continuation
 * holds the attempt by shared pointer, so the chain keeps the attempt and the settings alive by
 * itself. Every step runs inside guarded, so a failed call or a throwing step ends the attempt
 * through fail, and a completed chain ends it through succeed.
 */
#include "rpc/authenticator/gateway_authenticator.h"

#include <utility>

#include "core/common/get_exception_value.h"
#include "core/log/log.h"
#include "rpc/authenticator/login_call.h"
#include "rpc/codec/gateway/gateway_key.h"
#include "rpc/protocol/gateway.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

// Shared by the authenticator and every attempt it starts, and read and written only under mutex.
// The symmetric key is gw::default_key() until set_encryption_key replaces it.
struct GatewayAuthenticator::Settings {
    std::mutex mutex;
    std::unordered_map<Endpoint, std::string> passwords;
    std::string default_passwd;
    std::string encryption_key = gw::default_key();
    std::string type_name;
    std::string auth_data;
    std::string auth_service_name;
    std::string auth_method_name;
    std::string version;
};

// One attempt on one channel: its option (changed in place by each step),
// its result, the negotiated values and the callbacks it reports through.
struct GatewayAuthenticator::Attempt : std::enable_shared_from_this<GatewayAuthenticator::Attempt> {
    std::shared_ptr<Settings> settings;
    AuthCallback report;
    TemporaryAuthCallback report_keys;
    std::string service_name;
    // Copied from the authenticator when the attempt starts; it decides whether a failed login
    // asks for the channel to be closed.
    bool close_channel = true;
    Endpoint endpoint;
    // The channel number the client passed, which is the channel's index + 1. The option uses it
    // as is, and every reported result uses channel - 1.
    int channel = 0;
    // The channel being logged in, as the client named it at the start.
    std::weak_ptr<ClientChannel> target;
    // One option serves all three calls. Each step changes compression, encryption and packet type
    // before its call, so any setting an earlier step made carries over unless a later step
    // overwrites it.
    Option option;
    std::shared_ptr<AuthResult> result;
    EncryptionType encryption_type = kEncryptionNormal;
    CompressType compress_type = kCompressNormal;

    std::string endpoint_text() const { return endpoint_to_string(endpoint); }

    // The first call goes base64-coded, uncompressed, as protobuf and with packet type 1. Verbose
    // logging is switched off here for the whole chain, because no later step sets it back.
    void start() {
        option.set_compress(kCompressNormal);
        option.set_serialize_type(kSerializeProtobuf);
        option.set_encryption_type(kEncryptionBase64);
        option.set_packet_type(1);
        option.set_channel_index(channel);
        option.set_disable_verbose_log(true);
        auto self = shared_from_this();
        kel::rpc::login_call<gw::ProtocolConfirmRsp, gw::ProtocolConfirmReq>(
            target, service_name, "ProtocolConfirm", std::make_shared<gw::ProtocolConfirmReq>(), option, endpoint)
            .then([self](kel::Try<gw::ProtocolConfirmRsp>&& outcome) {
                // outcome.value() throws when the call failed, and guarded turns that throw into
                // fail.
                self->guarded([&]() {
                    self->on_confirm(outcome.value());
                });
            });
    }

    void on_confirm(const gw::ProtocolConfirmRsp& rsp) {
        // The key is copied under the lock and then used unlocked, so a later set_encryption_key
        // affects only attempts whose first reply arrives after it.
        std::string key;
        {
            std::lock_guard<std::mutex> lock(settings->mutex);
            key = settings->encryption_key;
        }
        if (report_keys) {
            auto keys = std::make_shared<AuthTemporaryResult>();
            keys->endpoint.CopyFrom(endpoint);
            keys->channel_index = channel - 1;
            keys->public_key = rsp.protocol_content();
            keys->encrypt_key = key;
            keys->channel = target;
            // Before the second request is encoded: the channel's codec must
            // hold both keys by then.
            report_keys(std::move(keys));
        }
        // Gateway values 1 to 4 map to the enum value four higher, so 2 becomes EncryptionType 6;
        // 0, or any value above 4, means no encryption. Only the relayed login uses this choice.
        const int encryption = rsp.encryption_type();
        encryption_type = (encryption >= 1 && encryption <= 4) ? static_cast<EncryptionType>(encryption + 4)
                                                                : kEncryptionNormal;
        const int compress = rsp.compress_type();
        // Any compression value from 1 to 3 selects Snappy and every other value selects none. The
        // result applies to the key exchange and to the login.
        compress_type = (compress >= 1 && compress <= 3) ? kCompressSnappy : kCompressNormal;
        kel::util::unified_out::info_out("gateway protocol_confirm success. (%s [%d])", endpoint_text().c_str(),
                                         channel);
        auto request = std::make_shared<gw::ProtocolAuthReq>();
        request->set_content_pwd(key);
        option.set_compress(compress_type);
        // The key request is RSA-enciphered with the public key that was just reported to the
        // client, and it is sent as packet type 2.
        option.set_encryption_type(kEncryptionRsaBase64);
        option.set_packet_type(2);
        auto self = shared_from_this();
        kel::rpc::login_call<gw::ProtocolAuthRsp, gw::ProtocolAuthReq>(target, service_name, "ProtocolAuth", request, option,
                                                                  endpoint)
            .then([self](kel::Try<gw::ProtocolAuthRsp>&& outcome) {
                self->guarded([&]() {
                    self->on_auth(outcome.value());
                });
            });
    }

    void on_auth(const gw::ProtocolAuthRsp& rsp) {
        // A nonzero code raises AuthFail. When close_channel is set, fail maps that code to
        // closing the channel without reconnect.
        if (rsp.code() != 0) {
            // The gateway refused the key.
            throw kel_exception(AuthFail, "ProtocolAuth refused with code " + std::to_string(rsp.code()) +
                                              (rsp.message().empty() ? std::string() : ": " + rsp.message()));
        }
        kel::util::unified_out::info_out("gateway protocol_auth success. (%s [%d])", endpoint_text().c_str(),
                                         channel);
        std::string type_name;
        std::string auth_data;
        std::string auth_service;
        std::string auth_method;
        {
            std::lock_guard<std::mutex> lock(settings->mutex);
            type_name = settings->type_name;
            auth_data = settings->auth_data;
            auth_service = settings->auth_service_name;
            auth_method = settings->auth_method_name;
        }
        // With neither a type name nor data set, the attempt succeeds right after the key exchange
        // and logs no login-success line.
        if (type_name.empty() && auth_data.empty()) {
            succeed(false);
            return;
        }
        // If only one of type name and data is set, the relay is still sent but success is not
        // logged as a login. For example, a type name with empty data relays an empty payload.
        const bool both = !type_name.empty() && !auth_data.empty();
        auto request = std::make_shared<RpcRelayReq>();
        request->set_serialized_data(auth_data);
        request->set_type_name(type_name);
        option.set_compress(compress_type);
        option.set_encryption_type(encryption_type);
        // Packet type 4 in relay mode forwards the request to auth_service's auth_method behind
        // the gateway, using the negotiated encryption and compression.
        option.set_packet_type(4);
        option.set_forward_service_name(auth_service);
        option.set_relay_mode(true);
        auto self = shared_from_this();
        kel::rpc::login_call<RpcRelay, RpcRelayReq>(target, service_name, auth_method, request, option, endpoint)
            .then([self, both](kel::Try<RpcRelay>&& outcome) {
                self->guarded([&]() {
                    // Only the call's success counts here. The relayed reply's content is never
                    // inspected, but value() throws if the call failed.
                    outcome.value();
                    self->succeed(both);
                });
            });
    }

    void succeed(bool log_login) {
        if (log_login) {
            kel::util::unified_out::info_out("gateway login success. (%s [%d])", endpoint_text().c_str(), channel);
        }
        // Success always keeps the channel open, whatever close_channel says.
        result->verified = true;
        result->close_action = AuthResult::kKeepChannel;
        if (report) {
            report(result);
        }
    }

    // Runs one step; any failure (the call's or the step's own) ends the
    // attempt with its one unverified result.
    template <typename Step>
    void guarded(Step&& step) {
        try {
            step();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // The error code picks the close action, but only when close_channel is set. AuthFail, or any
    // code from 1001 up, closes without reconnect; NoAvailableEndpoint closes and reconnects;
    // every other code keeps the channel. An exception that get_exception_value cannot read leaves
    // code at 0, so the channel is kept.
    void fail(const std::exception_ptr& error) {
        int code = 0;
        std::string text;
        try {
            kel::get_exception_value(error, code, text);
        } catch (...) {
            text = "unknown exception";
        }
        kel::util::unified_out::error_out("gateway auth failed. (%s [%d]) (%d %s)", endpoint_text().c_str(), channel,
                                          code, text.c_str());
        if (code == AuthFail || code >= 1001) {
            result->close_action = close_channel ? AuthResult::kCloseNoReconnect : AuthResult::kKeepChannel;
        } else if (code == NoAvailableEndpoint) {
            result->close_action = close_channel ? AuthResult::kCloseReconnect : AuthResult::kKeepChannel;
        } else {
            result->close_action = AuthResult::kKeepChannel;
        }
        result->verified = false;
        if (report) {
            report(result);
        }
    }
};

GatewayAuthenticator::GatewayAuthenticator()
    : Authenticator(kProtocolGateway), m_settings(std::make_shared<Settings>()) {
    // Gateway channels are closed on failure by default.
    m_close_channel = true;
    m_settings->passwords.max_load_factor(1.0f);
}

GatewayAuthenticator::~GatewayAuthenticator() = default;

void GatewayAuthenticator::set_auth_data(const std::string& type_name, const std::string& auth_data,
                                         const std::string& service_name, const std::string& method_name,
                                         const std::string& version) {
    std::lock_guard<std::mutex> lock(m_settings->mutex);
    m_settings->type_name = type_name;
    m_settings->auth_data = auth_data;
    m_settings->auth_service_name = service_name;
    m_settings->auth_method_name = method_name;
    m_settings->version = version;
}

void GatewayAuthenticator::set_encryption_key(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_settings->mutex);
    m_settings->encryption_key = key;
}

void GatewayAuthenticator::set_default_passwd(const std::string& passwd) {
    std::lock_guard<std::mutex> lock(m_settings->mutex);
    m_settings->default_passwd = passwd;
}

void GatewayAuthenticator::set_passwd(const Endpoint& endpoint, const std::string& passwd) {
    std::lock_guard<std::mutex> lock(m_settings->mutex);
    m_settings->passwords[endpoint] = passwd;
}

// Builds a fresh attempt on every call, so concurrent channels never share negotiated state. The
// result's endpoint, index and channel are fixed here, before any call is made.
void GatewayAuthenticator::verify_credential(const Endpoint& endpoint, int channel_number) {
    auto attempt = std::make_shared<Attempt>();
    attempt->settings = m_settings;
    attempt->report = m_auth_cb;
    attempt->report_keys = m_temporary_auth_cb;
    attempt->service_name = m_service_name;
    attempt->close_channel = m_close_channel;
    attempt->endpoint.CopyFrom(endpoint);
    attempt->channel = channel_number;
    // Captured once at the start; every later call in the chain passes this channel to login_call
    // explicitly.
    attempt->target = LoginCallScope::channel();
    attempt->result = std::make_shared<AuthResult>();
    attempt->result->endpoint.CopyFrom(endpoint);
    attempt->result->channel_index = channel_number - 1;
    attempt->result->channel = attempt->target;
    // A throw from start is reported through fail, the same way as a failed reply.
    attempt->guarded([&]() { attempt->start(); });
}

}  // namespace rpc
}  // namespace kel
