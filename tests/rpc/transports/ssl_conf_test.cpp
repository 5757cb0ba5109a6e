/*
 * Checks how ssl_verify applies an ssl_conf record to an asio TLS context, and what a session's
 * base interface returns when a subclass overrides only its required hooks. The suite makes one
 * temp directory holding a test CA and an ffdhe2048 DH parameter file. The fixture's file helper
 * gives a path in that directory, and its pem helper gives the file's text. Each table case builds
 * a fresh context and applies a record. It then checks whether ssl_verify threw, and at which step
 * by the error text's prefix, along with the verify mode, whether a certificate is loaded, that
 * SSLv3 is off and that is_verify_peer holds. Further tests cover switching verification on and
 * off, choosing the client's server name, and the private-key result check.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "rpc/transports/rpc_session.h"
#include "transport_test_support.h"

namespace {

using namespace kel::rpc::test;
using kel::rpc::ssl_conf;
using kel::rpc::ssl_verify;

// A file that cannot be opened inserts no characters, so the result is an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RpcSslConfTest : public ::testing::Test {
protected:
    // Runs once before the suite; a non-zero openssl exit fails the setup and prints what openssl
    // wrote.
    static void SetUpTestSuite() {
        s_dir = new temp_dir();
        make_test_ca(*s_dir);
        std::string out;
        ASSERT_EQ(kel::net::test::run_command({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                                               "group:ffdhe2048", "-out", s_dir->file("dh.pem")},
                                              &out),
                  0)
            << out;
    }
    // Frees the directory object and clears the pointer so no later test sees a dangling one.
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string file(const std::string& name) { return s_dir->file(name); }
    // PEM text rather than a path, for records with m_is_file set to false.
    static std::string pem(const std::string& name) { return read_file(s_dir->file(name)); }

    static temp_dir* s_dir;
};
temp_dir* RpcSslConfTest::s_dir = nullptr;

// Only the CA is set. The cases below show the effect: an empty CA leaves SSL_VERIFY_NONE, and a
// readable CA file turns on peer verification.
ssl_conf client_conf(const std::string& ca) {
    ssl_conf conf;
    conf.m_ca = ca;
    return conf;
}

// make runs inside the loop, so each record's file reads happen per case. verify_mode and
// has_certificate describe the context after a throw too, which shows which steps ran before the
// failing one.
struct conf_case {
    const char* name;
    std::function<ssl_conf()> make;
    // Empty: applies; else the step named at the start of the error text.
    std::string throws;
    int verify_mode;
    bool has_certificate;
};

TEST_F(RpcSslConfTest, AppliesEachRecordOrNamesTheFailedStep) {
    // ca and dh vary per case, and an empty string means the step is not given; chain and key are
    // paths in the suite directory.
    auto server_files = [](const std::string& ca, const std::string& dh) {
        ssl_conf conf;
        conf.m_without_ca = true;
        conf.m_ca = ca;
        conf.m_cert_chain = file("server.pem");
        conf.m_private_key = file("server.key");
        conf.m_dh = dh;
        return conf;
    };
    // The chain, key and DH are PEM text here. The CA is still passed as a path in every case that
    // uses one.
    auto server_pem = [](const std::string& ca, const std::string& chain, const std::string& dh) {
        ssl_conf conf;
        conf.m_without_ca = true;
        conf.m_is_file = false;
        conf.m_ca = ca;
        conf.m_cert_chain = chain;
        conf.m_private_key = pem("server.key");
        conf.m_dh = dh;
        return conf;
    };
    // The mode expected once a CA has loaded: the peer must send a certificate.
    const int peer = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    // The rows show the order of steps. "missing DH file" throws at use_tmp_dh_file with mode peer
    // and no certificate, so the CA is applied before the DH and the DH before the chain.
    // "certificate as key" keeps a certificate loaded, so the chain precedes the key. An empty DH
    // file name is skipped, but empty DH PEM text fails at use_tmp_dh.
    const std::vector<conf_case> cases = {
        {"client without anything", [] { return client_conf(""); }, "", SSL_VERIFY_NONE, false},
        {"client with a CA", [] { return client_conf(file("ca.pem")); }, "", peer, false},
        {"client with a missing CA file", [] { return client_conf(file("nope.pem")); }, "load_verify_file",
         SSL_VERIFY_NONE, false},
        {"server files without CA", [&] { return server_files("", ""); }, "", SSL_VERIFY_NONE, true},
        {"server with empty file names",
         [] {
             // With every name empty, nothing is loaded and nothing throws.
             ssl_conf conf;
             conf.m_without_ca = true;
             return conf;
         },
         "", SSL_VERIFY_NONE, false},
        {"server files with CA, no DH", [&] { return server_files(file("ca.pem"), ""); }, "", peer, true},
        {"server files with CA and DH", [&] { return server_files(file("ca.pem"), file("dh.pem")); }, "", peer,
         true},
        {"server files with a missing DH file", [&] { return server_files(file("ca.pem"), file("none.pem")); },
         "use_tmp_dh_file", peer, false},
        {"server files with a missing chain",
         [&] {
             auto conf = server_files("", "");
             conf.m_cert_chain = file("none.pem");
             return conf;
         },
         "use_certificate_chain_file", SSL_VERIFY_NONE, false},
        {"server files with a certificate as key",
         [&] {
             auto conf = server_files("", "");
             conf.m_private_key = file("ca.pem");
             return conf;
         },
         "use_private_key_file", SSL_VERIFY_NONE, true},
        {"server files with a key of another certificate",
         [&] {
             // A valid key that does not match the loaded chain still fails at the key step.
             auto conf = server_files("", "");
             conf.m_private_key = file("other.key");
             return conf;
         },
         "use_private_key_file", SSL_VERIFY_NONE, true},
        {"server PEM without CA", [&] { return server_pem("", pem("server.pem"), ""); }, "", SSL_VERIFY_NONE, true},
        {"server PEM with CA and DH", [&] { return server_pem(file("ca.pem"), pem("server.pem"), pem("dh.pem")); },
         "", peer, true},
        {"server PEM with CA, empty DH", [&] { return server_pem(file("ca.pem"), pem("server.pem"), ""); },
         "use_tmp_dh", peer, false},
        {"server PEM, empty chain", [&] { return server_pem("", "", ""); }, "use_certificate_chain", SSL_VERIFY_NONE,
         false},
        {"server PEM with CA, empty chain", [&] { return server_pem(file("ca.pem"), "", pem("dh.pem")); },
         "use_certificate_chain", peer, false},
        {"server PEM, empty key",
         [&] {
             // Clearing the key after the chain text is set lets the certificate load and the
             // empty key fail.
             auto conf = server_pem("", pem("server.pem"), "");
             conf.m_private_key.clear();
             return conf;
         },
         "use_private_key", SSL_VERIFY_NONE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per case, so no setting carries over between rows.
        asio::ssl::context ctx(asio::ssl::context::tlsv12);
        const ssl_conf conf = c.make();
        if (c.throws.empty()) {
            EXPECT_NO_THROW(ssl_verify(ctx, conf));
        } else {
            try {
                ssl_verify(ctx, conf);
                ADD_FAILURE() << "no exception";
            } catch (const std::system_error& e) {
                // rfind with position 0 only matches at the start, so this is a starts-with test
                // on the step name followed by a colon.
                EXPECT_EQ(std::string(e.what()).rfind(c.throws + ":", 0), 0u) << e.what();
            }
        }
        // Checked after a throw as well, so partial application is visible.
        EXPECT_EQ(::SSL_CTX_get_verify_mode(ctx.native_handle()), c.verify_mode);
        EXPECT_EQ(::SSL_CTX_get0_certificate(ctx.native_handle()) != nullptr, c.has_certificate);
        EXPECT_NE(::SSL_CTX_get_options(ctx.native_handle()) & SSL_OP_NO_SSLv3, 0u);
        // Holds in every row because m_verify_peer defaults to true.
        EXPECT_TRUE(kel::rpc::is_verify_peer(ctx));
    }
}

TEST_F(RpcSslConfTest, VerificationIsOnUnlessTheRecordSwitchesItOff) {
    asio::ssl::context untouched(asio::ssl::context::tlsv12_client);
    EXPECT_TRUE(kel::rpc::is_verify_peer(untouched));

    ssl_conf conf;
    // The default is on, so only an explicit false turns verification off.
    EXPECT_TRUE(conf.m_verify_peer);
    conf.m_verify_peer = false;
    asio::ssl::context off(asio::ssl::context::tlsv12_client);
    ssl_verify(off, conf);
    EXPECT_FALSE(kel::rpc::is_verify_peer(off));

    // Applying a record that verifies switches it back on.
    ssl_verify(off, ssl_conf());
    EXPECT_TRUE(kel::rpc::is_verify_peer(off));
}

// The name a client session sends and verifies: the record's server name,
// else the endpoint's host, else its ip.
TEST_F(RpcSslConfTest, ServerNameComesFromTheRecordThenTheHost) {
    asio::ssl::context untouched(asio::ssl::context::tlsv12_client);
    EXPECT_EQ(kel::rpc::server_name_of(untouched.native_handle()), "");
    // With no name on the context, the host argument wins, and the ip is used only when the host
    // is empty.
    EXPECT_EQ(kel::rpc::client_server_name(untouched.native_handle(), "key", "10.0.0.1"), "key");
    EXPECT_EQ(kel::rpc::client_server_name(untouched.native_handle(), "", "10.0.0.1"), "10.0.0.1");

    ssl_conf named;
    named.m_server_name = "db.example";
    asio::ssl::context ctx(asio::ssl::context::tlsv12_client);
    // Stores the record's server name on the context, where it outranks both host and ip.
    ssl_verify(ctx, named);
    EXPECT_EQ(kel::rpc::client_server_name(ctx.native_handle(), "key", "10.0.0.1"), "db.example");
    EXPECT_EQ(kel::rpc::client_server_name(ctx.native_handle(), "", "10.0.0.1"), "db.example");

    // A record without a name applied later: the host again.
    ssl_verify(ctx, ssl_conf());
    EXPECT_EQ(kel::rpc::client_server_name(ctx.native_handle(), "key", "10.0.0.1"), "key");
}

// A failed key load fails even when OpenSSL left no reason in its queue.
TEST(RpcSslPrivateKeyTest, FailedLoadFailsWithOrWithoutAQueuedError) {
    // A result of 1 counts as success. The loop passes 0 both with an empty queue and with a
    // non-zero queued code, and each time expects a throw carrying a non-zero error code.
    EXPECT_NO_THROW(kel::rpc::detail::check_private_key_result(1, 0));
    for (unsigned long queued : {0UL, 0x0A0000B8UL}) {
        SCOPED_TRACE(queued);
        try {
            kel::rpc::detail::check_private_key_result(0, queued);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("use_private_key_file", 0), 0u);
            EXPECT_NE(e.code().value(), 0);
        }
    }
}

// The interface defaults that the UDP sessions keep.
class bare_client_session : public kel::rpc::rpc_client_session {
public:
    // Overrides only these hooks; every call in the test below that is not listed here runs the
    // base class's own version.
    bare_client_session() : rpc_client_session(kel::rpc::kCommunicationUdp) {}
    void wrap_stop_heartbeat() override {}
    void wrap_disconnect(int, bool) override {}
    const kel::rpc::Endpoint& get_endpoint() override { return m_endpoint; }
    std::shared_ptr<rpc_client_session> get_shared_ptr() override { return nullptr; }
};
class bare_server_session : public kel::rpc::rpc_server_session {
public:
    bare_server_session() : rpc_server_session(kel::rpc::kCommunicationUdp) {}
    uint64_t wrap_id() override { return 9; }
    void wrap_start_heartbeat(int) override {}
    void wrap_stop_heartbeat() override {}
    void wrap_disconnect(int) override {}
    std::shared_ptr<rpc_server_session> get_shared_ptr() override { return nullptr; }
};

TEST(RpcSessionInterfaceTest, DefaultsSendNothingAndReportNothing) {
    bare_client_session client;
    // The defaults send nothing and report false for both string and buffer payloads.
    EXPECT_FALSE(client.send_packet(std::string("x")));
    EXPECT_FALSE(client.send_packet(kel::util::Buffer()));
    EXPECT_EQ(client.wrap_id(), 0u);
    // Only checked to return without error.
    client.wrap_open_reconnect();
    EXPECT_EQ(client.get_communication_type(), kel::rpc::kCommunicationUdp);
    EXPECT_FALSE(client.is_short());
    EXPECT_TRUE(client.get_ctx_id().empty());
    // The session keeps its own reference: the count rises to 2, and drops back to 1 once nullptr
    // replaces it.
    auto data = std::make_shared<int>(3);
    client.set_user_data(data);
    EXPECT_EQ(data.use_count(), 2);
    client.set_user_data(nullptr);
    EXPECT_EQ(data.use_count(), 1);

    bare_server_session server;
    // The outputs are seeded with non-default values, so a write by get_endpoint would show.
    std::string ip = "keep";
    int port = 11;
    EXPECT_FALSE(server.get_endpoint(ip, port));
    EXPECT_EQ(ip, "keep");
    EXPECT_EQ(port, 11);
    const auto stat = server.get_session_statistic();
    EXPECT_EQ(stat.send_message_sum, 0u);
    EXPECT_EQ(stat.recv_message_sum, 0u);
    EXPECT_EQ(stat.last_recv_time, 0u);
    EXPECT_FALSE(server.send_packet(std::string("x")));
    EXPECT_FALSE(server.safe_send_pack("x", 1));
    EXPECT_FALSE(server.send_packet(asio::ip::udp::endpoint(), std::string("x")));
    // Only called, to show that the default accepts the data.
    server.set_heartbeat_data("hb");
}

}  // namespace
