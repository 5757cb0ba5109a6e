/*
 * Tests cover the Authenticator base class, the factory's refusal for protocols without an
 * authenticator, and AuthProvider's dispatch by method name. OddChannelAuthenticator answers each
 * attempt at once: it records the channel number and fires the final and then the temporary
 * callback, both set through register_auth. PasswordProvider binds one handler to "auth_kel". Each
 * test gets a copy from new_instance and runs the handler through verify_credential, checking how
 * the provider's state moves and that the prototype stays apart.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/authenticator/auth_provider.h"
#include "rpc/authenticator/authenticator.h"
#include "rpc/authenticator/authenticator_factory.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {
namespace {

// Answers every attempt at once: verified on odd channel numbers.
class OddChannelAuthenticator : public Authenticator {
public:
    // The protocol handed to the base is what get_protocol_type reports later.
    OddChannelAuthenticator() : Authenticator(kProtocolDefault) {}

    using Authenticator::verify_credential;
    // Channel numbers are indices plus one: the index-list overload turns 0 and 2 into 1 and 3,
    // and this override subtracts one again. Number 1 (index 0) is odd and verified; number 2 is
    // not.
    void verify_credential(const Endpoint& endpoint, int channel_number) override {
        numbers.push_back(channel_number);
        auto result = std::make_shared<AuthResult>();
        result->endpoint = endpoint;
        result->channel_index = channel_number - 1;
        result->verified = channel_number % 2 == 1;
        // The close action follows set_close_channel; with the default false flag every result
        // asks to keep the channel.
        result->close_action = get_close_channel() ? AuthResult::kCloseReconnect
                                                   : AuthResult::kKeepChannel;
        // The final result is sent before the temporary one, each through the callback last passed
        // to register_auth.
        notify_auth(result);
        auto temporary = std::make_shared<AuthTemporaryResult>();
        temporary->channel_index = channel_number - 1;
        temporary->encrypt_key = "key";
        notify_temporary_auth(temporary);
    }

    // The channel numbers the single-channel overload received, in call order.
    std::vector<int> numbers;
};

TEST(AuthenticatorTest, Defaults) {
    OddChannelAuthenticator auth;
    EXPECT_TRUE(auth.enable_auth());
    EXPECT_FALSE(auth.get_close_channel());
    EXPECT_EQ(auth.get_protocol_type(), kProtocolDefault);
    EXPECT_TRUE(auth.get_service_name().empty());
    auth.set_service_name("demo.service");
    auth.set_close_channel(true);
    EXPECT_EQ(auth.get_service_name(), "demo.service");
    EXPECT_TRUE(auth.get_close_channel());
    // The base ignores unasked messages.
    auth.notify_verify_credential(Endpoint(), 1, nullptr);
}

TEST(AuthenticatorTest, IndexListStartsOneAttemptPerChannel) {
    OddChannelAuthenticator auth;
    std::vector<std::shared_ptr<AuthResult>> results;
    auth.register_auth([&](std::shared_ptr<AuthResult> r) { results.push_back(r); }, nullptr);
    const Endpoint endpoint = endpoint_from_string("tcp://127.0.0.1:8091");
    // The list form calls the single-channel overload once per index, in list order, so results
    // arrive in that order too.
    auth.verify_credential(endpoint, std::vector<int>{0, 2});
    EXPECT_EQ(auth.numbers, (std::vector<int>{1, 3}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->channel_index, 0);
    EXPECT_EQ(results[1]->channel_index, 2);
    EXPECT_TRUE(results[0]->verified);
    // The endpoint is copied into the result, port included.
    EXPECT_EQ(results[0]->endpoint.port(), 8091);
}

TEST(AuthenticatorTest, RegisterAuthReplacesBothCallbacks) {
    OddChannelAuthenticator auth;
    int finals = 0;
    int temporaries = 0;
    // Both callbacks fire once per attempt.
    auth.register_auth([&](std::shared_ptr<AuthResult>) { ++finals; },
                       [&](std::shared_ptr<AuthTemporaryResult>) { ++temporaries; });
    auth.verify_credential(Endpoint(), 2);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(temporaries, 1);
    std::shared_ptr<AuthResult> last;
    // A second register_auth replaces both callbacks. The null temporary callback must be
    // tolerated, and the old counters stop moving.
    auth.register_auth([&](std::shared_ptr<AuthResult> r) { last = r; }, nullptr);
    auth.verify_credential(Endpoint(), 2);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(temporaries, 1);
    ASSERT_NE(last, nullptr);
    // Channel 2 is even, so the attempt fails; the close flag was never set, so the channel is
    // kept.
    EXPECT_FALSE(last->verified);
    EXPECT_EQ(last->close_action, AuthResult::kKeepChannel);
}

TEST(AuthenticatorTest, NoAuthenticatorForProtocolsWithoutOne) {
    // For each of these protocols the factory returns no authenticator, even when a password is
    // given.
    for (ProtocolType protocol : {kProtocolMemcache, kProtocolHttp, kProtocolGateway, kProtocolWs,
                                  kProtocolGrpc, kProtocolDummy}) {
        Endpoint endpoint = endpoint_from_string("tcp://127.0.0.1:8091");
        endpoint.set_protocol(protocol);
        EXPECT_EQ(generate_authenticator(endpoint, "secret"), nullptr) << protocol;
    }
}

// A provider whose "auth_kel" method verifies the password "open".
class PasswordProvider : public AuthProvider {
public:
    PasswordProvider() {
        // The name bound here is what find_method_by_name and verify_credential look up. The
        // request and response types fix how the handler's arguments are typed.
        register_cb<AuthKelReq, AuthKelRsp>("auth_kel", &PasswordProvider::auth_kel, this);
    }

    // clone builds a fresh provider with the initial state, so a copy made from a verified
    // provider does not start verified.
    std::shared_ptr<AuthProvider> clone() override { return std::make_shared<PasswordProvider>(); }

    void auth_kel(std::shared_ptr<AuthKelReq> req, std::shared_ptr<AuthKelRsp> rsp,
                  std::shared_ptr<Error> error, std::shared_ptr<Closure>) {
        if (req->password() == "throw") {
            throw std::runtime_error("bad request");
        }
        const bool ok = req->password() == "open";
        rsp->set_verified(ok);
        if (ok) {
            set_state(kVerified);
        } else {
            // This state differs from kVerified, so is_verified stays false while get_state shows
            // it was set.
            set_state(1);
            error->set_code(AuthFail);
        }
    }
};

TEST(AuthProviderTest, HandlersMoveTheStateToVerified) {
    auto prototype = std::make_shared<PasswordProvider>();
    auto provider = prototype->new_instance();
    ASSERT_NE(provider, nullptr);
    EXPECT_NE(provider, prototype);
    EXPECT_FALSE(provider->is_verified());
    ASSERT_NE(provider->find_method_by_name("auth_kel"), nullptr);

    auto req = std::make_shared<AuthKelReq>();
    auto rsp = std::make_shared<AuthKelRsp>();
    auto error = std::make_shared<Error>();
    req->set_password("wrong");
    // verify_credential returns true because the method was found and run; whether the password
    // was accepted shows only in the state and in error.
    EXPECT_TRUE(provider->verify_credential("auth_kel", req, rsp, error, nullptr));
    EXPECT_FALSE(provider->is_verified());
    EXPECT_EQ(provider->get_state(), 1);
    EXPECT_EQ(error->code(), AuthFail);

    req->set_password("open");
    EXPECT_TRUE(provider->verify_credential("auth_kel", req, rsp, std::make_shared<Error>(), nullptr));
    EXPECT_TRUE(provider->is_verified());
    EXPECT_TRUE(rsp->verified());
    // Each channel's copy keeps its own state.
    EXPECT_FALSE(prototype->is_verified());
    EXPECT_FALSE(prototype->clone()->is_verified());
}

TEST(AuthProviderTest, UnknownMethodAndThrowingHandler) {
    PasswordProvider provider;
    auto req = std::make_shared<AuthKelReq>();
    // An unregistered name returns false without running any handler.
    EXPECT_FALSE(provider.verify_credential("other", req, std::make_shared<AuthKelRsp>(),
                                            std::make_shared<Error>(), nullptr));
    req->set_password("throw");
    // An exception thrown by the handler is not caught by verify_credential; it reaches the
    // caller.
    EXPECT_THROW(provider.verify_credential("auth_kel", req, std::make_shared<AuthKelRsp>(),
                                            std::make_shared<Error>(), nullptr),
                 std::runtime_error);
    // A null codec is accepted and does not change the verified state.
    provider.set_codec(nullptr);  // nothing in the base
    EXPECT_FALSE(provider.is_verified());
}

}  // namespace
}  // namespace rpc
}  // namespace kel
