// Crash handling of a detached server, end to end: a helper process crashes
// (SIGSEGV, SIGABRT) and leaves the dump and gdb's detail file under
// ../crash/ beside its executable's folder, and an aiosmtpd server (TLS from
// the first byte, test CA) receives the alert mail with both attachments.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto/base64.h"
#include "net/ssl/peer_support.h"
#include "rpc/global_conf.h"
#include "rpc/mail_conf.h"
#include "rpc/server.h"
#include "support/stop_server_at_exit.h"

namespace {

using kel::net::test::make_test_ca;
using kel::net::test::free_tcp_port;
using kel::net::test::ready_peer;
using kel::net::test::temp_dir;

// The SMTP peer script both tests run in aiosmtpd mode, with a certificate from the test CA made
// in the same temporary folder.
std::string peer_script() {
    return std::string(KEL_SOURCE_DIR) + "/tests/net/email/peers/smtp_peer.py";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Entry names apart from "." and ".."; an empty list when the folder cannot be opened, which the
// test then reports as missing files.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// The next "MAIL <json>" line of the peer, waited for at most a minute (gdb
// runs first).
nlohmann::json received_mail(ready_peer& peer) {
    // Six reads of up to 10 s each give the one-minute limit; lines without the "MAIL " prefix are
    // skipped, and a null json means no mail came.
    for (int i = 0; i < 6; ++i) {
        const std::string line = peer.process().read_line(10000);
        if (line.rfind("MAIL ", 0) == 0) {
            return nlohmann::json::parse(line.substr(5));
        }
    }
    return nlohmann::json();
}

TEST(CrashHandling, DumpDetailAndAlertMailForEachFatalSignal) {
    const struct {
        const char* mode;
        const char* signal;
        const char* to;
        const char* prefix;
        const char* subject;
        std::vector<std::string> recipients;
    } cases[] = {
        {"segv", "SIGSEGV", "ops@mail.test", "", "[dump]crashsvc", {"ops@mail.test"}},
        {"abort", "SIGABRT", "ops@mail.test|dev@mail.test", "prod", "prod-[dump]crashsvc",
         {"dev@mail.test", "ops@mail.test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        temp_dir dir;
        make_test_ca(dir);
        ready_peer peer({KEL_PEER_PYTHON, peer_script(), "--mode", "aiosmtpd", "--port",
                         std::to_string(free_tcp_port()), "--password", "s3cret", "--cert",
                         dir.file("server.pem"), "--key", dir.file("server.key")});
        // The helper runs from a copy in dir/bin, so its crash folder, ../crash from the
        // executable's folder, ends up at dir/crash inside the temporary folder.
        const std::string bin = dir.path() + "/bin";
        ASSERT_EQ(std::system(("mkdir -p '" + bin + "' && cp '" + std::string(KEL_CRASH_HELPER) +
                               "' '" + bin + "/crash_helper'")
                                  .c_str()),
                  0);
        // SSL_CERT_FILE points the helper at the test CA so it accepts the peer's certificate.
        std::string environment = "SSL_CERT_FILE='" + dir.file("ca.pem") + "' ";
#if defined(KEL_TSAN)
        // The crash report is built inside the signal handler on purpose,
        // with calls that are not async-signal-safe; the process is killed
        // right after it.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        environment += "TSAN_OPTIONS='" + std::string(tsan ? tsan : "") + ":report_signal_unsafe=0' ";
#endif
        const std::string command = environment + "'" + bin +
                                    "/crash_helper' " + c.mode + " localhost " +
                                    std::to_string(peer.port()) + " '" + c.to + "' '" + c.prefix +
                                    "' 1 > /dev/null 2>&1";
        // The helper detaches: the command returns at once.
        ASSERT_EQ(std::system(command.c_str()), 0);

        const nlohmann::json mail = received_mail(peer);
        ASSERT_FALSE(mail.is_null()) << "no alert mail";
        EXPECT_EQ(mail["subject"], c.subject);
        EXPECT_EQ(mail["mail_from"], "kel@mail.test");
        EXPECT_TRUE(mail["auth"].get<bool>());
        std::vector<std::string> rcpt = mail["rcpt_tos"].get<std::vector<std::string>>();
        // Recipients are sorted before comparing because the order the peer records them in is not
        // fixed.
        std::sort(rcpt.begin(), rcpt.end());
        EXPECT_EQ(rcpt, c.recipients);

        const std::string crash = dir.path() + "/crash";
        std::string dump_name;
        std::string detail_name;
        // The detail prefix is tested first because a detail name also starts with "crashsvc."; a
        // dump name must end in ".dmp", and the size check keeps compare inside the string.
        for (const std::string& name : list_dir(crash)) {
            if (name.rfind("crashsvc.detail.", 0) == 0) {
                detail_name = name;
            } else if (name.rfind("crashsvc.", 0) == 0 && name.size() > 4 &&
                       name.compare(name.size() - 4, 4, ".dmp") == 0) {
                dump_name = name;
            }
        }
        ASSERT_FALSE(dump_name.empty()) << "no dump file";
        ASSERT_FALSE(detail_name.empty()) << "no detail file";
        const std::string dump = read_file(crash + "/" + dump_name);
        // The dump must name the signal that killed the helper; the detail file must hold gdb's
        // thread listing.
        EXPECT_NE(dump.find(c.signal), std::string::npos) << dump;
        const std::string detail = read_file(crash + "/" + detail_name);
        EXPECT_NE(detail.find("Thread"), std::string::npos) << detail;

        std::vector<std::string> attached;
        // Only parts with a filename count as attachments; the dump's decoded payload must equal
        // the file byte for byte, and the attachment names must be exactly the dump and the detail
        // file.
        for (const auto& part : mail["parts"]) {
            if (!part["filename"].is_null()) {
                attached.push_back(part["filename"].get<std::string>());
                if (part["filename"] == dump_name) {
                    EXPECT_EQ(kel::util::Base64::decode(part["payload_b64"].get<std::string>()),
                              dump);
                }
            }
        }
        std::sort(attached.begin(), attached.end());
        std::vector<std::string> expected{dump_name, detail_name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(attached, expected);
    }
}

// send_email is true only for a mail the server accepted: a refused login
// and disabled settings are false.
TEST(CrashHandling, SendEmailIsTrueOnlyForAnAcceptedMail) {
    temp_dir dir;
    make_test_ca(dir);
    ready_peer peer({KEL_PEER_PYTHON, peer_script(), "--mode", "aiosmtpd", "--port",
                     std::to_string(free_tcp_port()), "--password", "s3cret", "--cert",
                     dir.file("server.pem"), "--key", dir.file("server.key")});
    ::setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
    kel::rpc::GlobalConf conf;
    auto mail = std::make_shared<kel::net::email::mail_conf_t>();
    mail->from_address = "kel@mail.test";
    // The first send uses a password the peer refuses.
    mail->from_passwd = "wrong";
    mail->host = "localhost";
    mail->port = peer.port();
    mail->to_address = "ops@mail.test";
    mail->enabled = true;
    conf.mail = mail;
    kel::rpc::Server* server = kel::rpc::Server::instance("mailsvc");
    ASSERT_TRUE(server->start(&conf));
    kel_test::stop_server_at_exit();
    // used refers to the server's own shared mail settings, so changing *used alters what each
    // later send_email call uses while the server keeps running.
    const std::shared_ptr<kel::net::email::mail_conf_t>& used = server->get_conf()->mail;

    EXPECT_FALSE(server->send_email("refused", "body", {}, "", 3000));
    used->from_passwd = "s3cret";
    // The fourth argument replaces the configured recipient, as the received rcpt_tos shows.
    EXPECT_TRUE(server->send_email("accepted", "body", {}, "other@mail.test", 3000));
    const nlohmann::json received = received_mail(peer);
    ASSERT_FALSE(received.is_null());
    EXPECT_EQ(received["subject"], "accepted");
    EXPECT_EQ(received["rcpt_tos"], nlohmann::json::array({"other@mail.test"}));
    // With the settings disabled, sending fails even though the password is now accepted.
    used->enabled = false;
    EXPECT_FALSE(server->send_email("disabled", "body", {}, "", 3000));
}

}  // namespace
