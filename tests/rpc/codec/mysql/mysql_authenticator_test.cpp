// The MySQL authenticator without a server: certificates, the secret kept
// out of the log, the greeting time-out and a greeting that comes first.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/authenticator/authenticator_factory.h"
#include "rpc/authenticator/mysql_authenticator.h"
#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/endpoint.h"
#include "support/log_capture.h"

namespace kel {
namespace rpc {
namespace {

// Collects the results of an authenticator.
struct Results {
    // The callback and wait_for share seen only through this mutex, so whatever thread delivers a
    // result, the test sees it once wait_for returns true.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<AuthResult> seen;

    Authenticator::AuthCallback callback() {
        // The lambda captures this, so a Results object must outlive every call of the callback it
        // handed out; each result is copied into seen.
        return [this](std::shared_ptr<AuthResult> result) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(*result);
            cond.notify_all();
        };
    }
    // Returns false if fewer than n results arrived within ms milliseconds; the predicate form
    // also counts results that came in before the wait began, and it ignores spurious wakeups.
    bool wait_for(std::size_t n, int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
    }
};

TEST(MysqlAuthenticator, CertificatePieces) {
    struct Case {
        std::string text;
        bool valid;
        std::string user, password, database;
        int charset;
        std::string names;
    };
    // The rows trace the parser: colon-separated user, password and database, then an optional c=
    // piece for charset (33 when absent, -1 for an unknown name) and n= for charset_name (utf8
    // when absent); a fourth piece with neither prefix changes nothing, a piece after n= is
    // ignored, and an empty or missing database fails.
    const std::vector<Case> cases = {
        {"u:p:db", true, "u", "p", "db", 33, "utf8"},
        {"u:p:db:c=latin1", true, "u", "p", "db", 7, "utf8"},
        {"u:p:db:c=latin1:n=latin1", true, "u", "p", "db", 7, "latin1"},
        {"u:p:db:c=nosuch", true, "u", "p", "db", -1, "utf8"},
        {"u:p:db:latin1", true, "u", "p", "db", 33, "utf8"},
        {"u::db", true, "u", "", "db", 33, "utf8"},
        {"u:p:db:c=utf8mb4:n=utf8mb4:extra", true, "u", "p", "db", 255, "utf8"},
        {"u:p:", false, "", "", "", 33, "utf8"},
        {"u:p", false, "", "", "", 33, "utf8"},
    };
    for (const auto& c : cases) {
        user_conf conf;
        EXPECT_EQ(MysqlAuthenticator::parse_certificate(c.text, conf), c.valid) << c.text;
        // Only accepted certificates have their fields compared.
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(conf.user, c.user) << c.text;
        EXPECT_EQ(conf.password, c.password) << c.text;
        EXPECT_EQ(conf.database, c.database) << c.text;
        EXPECT_EQ(conf.charset, c.charset) << c.text;
        EXPECT_EQ(conf.charset_name, c.names) << c.text;
    }
}

TEST(MysqlAuthenticator, MadeForMysqlEndpoints) {
    Endpoint ep = endpoint_from_string("tcp://127.0.0.1:3306|mysql");
    // The test expects an endpoint carrying the mysql protocol to yield an authenticator that
    // reports kProtocolMysql.
    auto auth = generate_authenticator(ep, "u:p:db");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->get_protocol_type(), kProtocolMysql);
}

TEST(MysqlAuthenticator, InvalidCertificateFailsWithoutLoggingIt) {
    kel_test::LogCapture& log = kel_test::LogCapture::instance();
    log.clear();
    // Only two pieces, so parse_certificate rejects it before any greeting is needed; the second
    // piece is the text that must never reach the log.
    MysqlAuthenticator auth("dbuser:hunter2");
    Results results;
    auth.register_auth(results.callback(), nullptr);
    // Set so that the failed result carries kCloseReconnect as its close_action.
    auth.set_close_channel(true);
    // The call passes 2, while the result below is expected to report channel_index 1.
    auth.verify_credential(endpoint_from_string("tcp://127.0.0.1:3306|mysql"), 2);
    ASSERT_TRUE(results.wait_for(1, 1000));
    EXPECT_FALSE(results.seen[0].verified);
    EXPECT_EQ(results.seen[0].channel_index, 1);
    EXPECT_EQ(results.seen[0].close_action, AuthResult::kCloseReconnect);
    EXPECT_FALSE(log.find(kel::util::logger::kError, "parse_certificate failed").empty());
    // Every captured line is scanned, not only the error lines.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.second.find("hunter2"), std::string::npos) << line.second;
    }
}

TEST(MysqlAuthenticator, AGreetingThatNeverComesEndsTheAttempt) {
    MysqlAuthenticator auth("u:p:db");
    // The short time-out lets the 3000 ms wait below see the failure, since no greeting is ever
    // delivered through notify_verify_credential here.
    auth.set_greeting_timeout(50);
    Results results;
    auth.register_auth(results.callback(), nullptr);
    auth.verify_credential(endpoint_from_string("tcp://127.0.0.1:3306|mysql"), 1);
    ASSERT_TRUE(results.wait_for(1, 3000));
    EXPECT_FALSE(results.seen[0].verified);
    // A greeting time-out asks for the channel to be kept, not closed.
    EXPECT_EQ(results.seen[0].close_action, AuthResult::kKeepChannel);
}

TEST(MysqlAuthenticator, AGreetingBeforeTheAttemptIsKept) {
    kel_test::LogCapture& log = kel_test::LogCapture::instance();
    log.clear();
    MysqlAuthenticator auth("u:p:db");
    Results results;
    auth.register_auth(results.callback(), nullptr);
    const Endpoint ep = endpoint_from_string("tcp://127.0.0.1:3306|mysql");
    // A refusing greeting: the attempt fails at once, without a call.
    auto greeting = std::make_shared<mysql::MysqlHandshakeResponse>();
    // A whole error packet, header then a payload led by the 0xFF error marker and followed by the
    // server's text; consume_partial_data returns 1 because the message is complete.
    const std::string refusal = std::string("\x12\x00\x00\x00\xFF\x6A\x04", 7) + "Host is blocked";
    std::size_t n = refusal.size();
    ASSERT_EQ(greeting->consume_partial_data(refusal.data(), &n), 1);
    // Delivered before verify_credential, so the authenticator has to hold the greeting; no
    // callback fires at this point.
    auth.notify_verify_credential(ep, 1, greeting);
    EXPECT_TRUE(results.seen.empty());
    // The held refusal is used at once, so the failure arrives without waiting for another
    // greeting.
    auth.verify_credential(ep, 1);
    ASSERT_TRUE(results.wait_for(1, 1000));
    EXPECT_FALSE(results.seen[0].verified);
    // The logged error joins the code and name shown here with the server's own text.
    EXPECT_FALSE(log.find(kel::util::logger::kError, "(207 host_disallowed:Host is blocked").empty());
}

}  // namespace
}  // namespace rpc
}  // namespace kel
