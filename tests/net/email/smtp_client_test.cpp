/*
 * Drives SmtpClient against a Python peer process. The peer is either an aiosmtpd server that
 * prints each received mail as a "MAIL <json>" line, or a scripted server that acts out one fixed
 * behaviour. The tests check the result code and message and the C:/S: transcript returned by
 * get_debug_info. The fixture creates a test CA in a temporary directory so TLS peers can be
 * trusted through ca_file, and it captures the log so tests can check what was or was not written.
 * The MailText tests call the static text builders directly, with no connection.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "net/email/email.h"
#include "net/email/smtp.h"
#include "net/ssl/peer_support.h"

namespace {

using kel::net::email::EMail;
using kel::net::email::EMailEntity;
using kel::net::email::SmtpClient;
using kel::net::email::SmtpSettings;
using kel::net::test::free_tcp_port;
using kel::net::test::log_capture;
using kel::net::test::make_test_ca;
using kel::net::test::peer_process;
using kel::net::test::ready_peer;
using kel::net::test::temp_dir;
using kel::net::test::wait_tcp_port;

std::string peer_script() { return std::string(KEL_SOURCE_DIR) + "/tests/net/email/peers/smtp_peer.py"; }

class Smtp : public ::testing::Test {
protected:
    // make_test_ca writes the ca.pem, server.pem and server.key files that the TLS peers and
    // trusted() refer to.
    void SetUp() override { make_test_ca(m_dir); }

    // aiosmtpd on a free port (TLS from the first byte when `tls`), accepting
    // AUTH LOGIN for "kel" / "s3cret".
    std::unique_ptr<ready_peer> aiosmtpd(bool tls) {
        std::vector<std::string> argv{KEL_PEER_PYTHON, peer_script(), "--mode", "aiosmtpd", "--port",
                                      std::to_string(free_tcp_port()), "--password", "s3cret"};
        if (tls) {
            // The server certificate and key come from the test CA, so only a client that trusts
            // ca.pem can verify the peer.
            argv.insert(argv.end(), {"--cert", m_dir.file("server.pem"), "--key", m_dir.file("server.key")});
        }
        return std::unique_ptr<ready_peer>(new ready_peer(argv));
    }
    std::unique_ptr<ready_peer> scripted(const std::string& mode, bool tls = false) {
        // Scripted peers get no port argument. Tests read the port back through port().
        std::vector<std::string> argv{KEL_PEER_PYTHON, peer_script(), "--mode", mode};
        if (tls) {
            argv.insert(argv.end(), {"--cert", m_dir.file("server.pem"), "--key", m_dir.file("server.key")});
        }
        return std::unique_ptr<ready_peer>(new ready_peer(argv));
    }
    // Trusts the test CA through ca_file and leaves every other setting at its default.
    SmtpSettings trusted() const {
        SmtpSettings settings;
        settings.ca_file = m_dir.file("ca.pem");
        return settings;
    }
    // The next "MAIL <json>" line of the aiosmtpd peer.
    static nlohmann::json received_mail(ready_peer& peer) {
        // Reads up to 20 lines, each with a 10000 ms limit, and skips any other output. An empty
        // line stops the search, and the result is then a null json value.
        for (int i = 0; i < 20; ++i) {
            std::string line = peer.process().read_line(10000);
            // rfind with position 0 is a prefix test. substr(5) drops "MAIL " and keeps the JSON
            // text.
            if (line.rfind("MAIL ", 0) == 0) {
                return nlohmann::json::parse(line.substr(5));
            }
            if (line.empty()) {
                break;
            }
        }
        return nlohmann::json();
    }

    temp_dir m_dir;
    log_capture m_log;
};

// Over TLS with the test CA: AUTH LOGIN, the recipients, no Bcc header, the
// multipart structure and the attachment as sent.
TEST_F(Smtp, MailWithAttachmentOverImplicitTls) {
    auto peer = aiosmtpd(true);
    std::string file_content;
    // 300 bytes that hold every byte value from 0 to 255 and then 0 to 43. The attachment is
    // binary and its base64 runs over several lines.
    for (int i = 0; i < 300; ++i) {
        file_content += static_cast<char>(i % 256);
    }
    {
        std::ofstream out(m_dir.file("report.bin"), std::ios::binary);
        out << file_content;
    }
    auto client = SmtpClient::create("localhost", peer->port(), true, trusted());
    ASSERT_TRUE(client);
    // amy is in both To and Bcc. The envelope recipients checked below list her once, and include
    // hidden, who is only in Bcc.
    auto mail = EMail::create("kel@mail.test", "s3cret", "Crash report: 崩溃", "<p>a line\n.starting with a dot</p>",
                              {"zed@mail.test", "amy@mail.test"}, {"cc@mail.test"}, {"amy@mail.test", "hidden@mail.test"});
    mail->add_entity(EMailEntity::create_attach(m_dir.file("report.bin")));
    // A file that does not exist still becomes a part, with an empty payload. This is part 2
    // below.
    mail->add_entity(EMailEntity::create_attach(m_dir.file("missing.txt")));
    auto result = client->send(mail, 5000, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << result->msg;
    EXPECT_EQ(result->msg, "ok");

    auto json = received_mail(*peer);
    ASSERT_FALSE(json.is_null());
    EXPECT_TRUE(json["auth"].get<bool>());
    EXPECT_EQ(json["mail_from"], "kel@mail.test");
    EXPECT_EQ(json["rcpt_tos"], nlohmann::json::array({"amy@mail.test", "cc@mail.test", "hidden@mail.test",
                                                        "zed@mail.test"}));
    EXPECT_EQ(json["to"], "zed@mail.test, amy@mail.test");
    EXPECT_EQ(json["cc"], "cc@mail.test");
    // Bcc addresses go into the envelope only. No Bcc header reaches the server.
    EXPECT_TRUE(json["bcc"].is_null());
    EXPECT_EQ(json["subject"], "Crash report: 崩溃");
    EXPECT_TRUE(json["multipart"].get<bool>());
    EXPECT_EQ(json["boundary"].get<std::string>().size(), 16u);
    EXPECT_TRUE(json["defects"].empty()) << json.dump();
    ASSERT_EQ(json["parts"].size(), 3u) << json.dump();
    // The bare \n in the body is sent as \r\n, and a trailing CRLF is added. The line that begins
    // with a dot arrives with a single dot.
    EXPECT_EQ(kel::util::Base64::decode(json["parts"][0]["payload_b64"].get<std::string>()),
              "<p>a line\r\n.starting with a dot</p>\r\n");
    EXPECT_EQ(json["parts"][1]["filename"], "report.bin");
    EXPECT_EQ(kel::util::Base64::decode(json["parts"][1]["payload_b64"].get<std::string>()), file_content);
    // Every raw base64 line of the attachment is at most 76 characters.
    EXPECT_LE(json["parts"][1]["raw_lines_max"].get<int>(), 76);
    EXPECT_EQ(json["parts"][2]["filename"], "missing.txt");
    EXPECT_EQ(json["parts"][2]["payload_b64"], "");

    // The transcript keeps the dialogue but never the credentials.
    const std::string debug = client->get_debug_info();
    EXPECT_NE(debug.find("C: EHLO localhost\r\n"), std::string::npos);
    EXPECT_NE(debug.find("C: AUTH LOGIN\r\n"), std::string::npos);
    std::size_t hidden = 0;
    // Counts the masked lines. AUTH LOGIN sends two secrets, so two lines are expected.
    for (auto pos = debug.find("C: <credentials hidden>\r\n"); pos != std::string::npos;
         pos = debug.find("C: <credentials hidden>\r\n", pos + 1)) {
        ++hidden;
    }
    EXPECT_EQ(hidden, 2u);
    // A masked line followed by a 334 challenge shows that the username line, sent between two
    // challenges, is masked too.
    EXPECT_NE(debug.find("C: <credentials hidden>\r\nS: 334"), std::string::npos);
    EXPECT_EQ(debug.find(kel::util::Base64::encode(std::string("s3cret"))), std::string::npos);
    EXPECT_EQ(debug.find(kel::util::Base64::encode(std::string("kel"))), std::string::npos);
    EXPECT_FALSE(m_log->contains("czNjcmV0"));

    // A second mail on the same client sends EHLO again but no AUTH.
    auto again = client->send(EMail::create("kel@mail.test", "s3cret", "second", "x", {"amy@mail.test"}, {}, {}),
                              5000, true);
    EXPECT_EQ(again->code, 0) << again->msg;
    // The transcript keeps growing across sends, so the part after the first transcript's length
    // belongs to the second mail only.
    const std::string second = client->get_debug_info().substr(debug.size());
    EXPECT_NE(second.find("C: EHLO localhost"), std::string::npos);
    EXPECT_EQ(second.find("C: AUTH"), std::string::npos);
    // A mail with no entities is sent as a single part, not as multipart.
    EXPECT_FALSE(received_mail(*peer)["multipart"].get<bool>());
}

// The server certificate is checked: a name it does not carry, or a CA that
// is not trusted, fails the connect unless verification is switched off.
TEST_F(Smtp, TlsServerIsVerified) {
    auto peer = aiosmtpd(true);
    EXPECT_FALSE(SmtpClient::create("127.0.0.2", peer->port(), true, trusted()));
    SmtpSettings system_paths;
    system_paths.connect_timeout_ms = 2000;
    // Without ca_file only the default trust store is used, and it does not trust the test CA. The
    // connect time-out keeps the failure within 2000 ms.
    EXPECT_FALSE(SmtpClient::create("localhost", peer->port(), true, system_paths));
    EXPECT_TRUE(m_log->contains("smtp cannot create socket: "));
    SmtpSettings off;
    off.verify_peer = false;
    EXPECT_TRUE(SmtpClient::create("localhost", peer->port(), true, off));
}

// Over plain TCP a mail that carries a password is refused before anything
// secret is sent; one without a password goes out unauthenticated.
TEST_F(Smtp, PlainConnectionNeverCarriesCredentials) {
    auto peer = aiosmtpd(false);
    auto client = SmtpClient::create("127.0.0.1", peer->port(), false);
    ASSERT_TRUE(client);
    // A non-empty password over a plain connection gives code -1 before any AUTH line is written.
    auto refused = client->send(EMail::create("kel@mail.test", "s3cret", "s", "c", {"a@mail.test"}, {}, {}), 5000, true);
    EXPECT_EQ(refused->code, -1);
    EXPECT_EQ(refused->msg, "AUTH refused: the connection is not encrypted");
    EXPECT_EQ(client->get_debug_info().find("C: AUTH"), std::string::npos);

    // With an empty password, no AUTH is attempted and the mail goes through.
    auto plain = client->send(EMail::create("kel@mail.test", "", "s", "c", {"a@mail.test"}, {}, {}), 5000, true);
    EXPECT_EQ(plain->code, 0) << plain->msg;
    auto json = received_mail(*peer);
    EXPECT_FALSE(json["auth"].get<bool>());
    EXPECT_EQ(json["rcpt_tos"], nlohmann::json::array({"a@mail.test"}));
}

// CR or LF in a header field refuses the mail before anything is sent.
TEST_F(Smtp, HeaderInjectionIsRefused) {
    auto peer = scripted("plain");
    auto client = SmtpClient::create("127.0.0.1", peer->port(), false);
    ASSERT_TRUE(client);
    auto attach = std::make_shared<EMailEntity>();
    // The CRLF in the attachment's header value would start a new header line if it were sent.
    attach->add_header("Content-Disposition", "attachment;filename=a\r\nBcc: x@evil.test");
    struct Case {
        const char* what;
        std::shared_ptr<EMail> mail;
    };
    const Case cases[] = {
        {"sender", EMail::create("a@b.test\r\nRCPT TO:<x@evil.test>", "", "s", "c", {"a@b.test"}, {}, {})},
        {"recipient", EMail::create("a@b.test", "", "s", "c", {"a@b.test>\r\nDATA"}, {}, {})},
        {"bcc", EMail::create("a@b.test", "", "s", "c", {}, {}, {"x\n@b.test"})},
        {"subject", EMail::create("a@b.test", "", "hi\r\nBcc: x@evil.test", "c", {"a@b.test"}, {}, {})},
        {"attachment", [&] {
             auto m = EMail::create("a@b.test", "", "s", "c", {"a@b.test"}, {}, {});
             m->add_entity(attach);
             return m;
         }()},
    };
    // Every case must fail with code -1, and the message names the field that holds the CR or LF.
    for (const auto& c : cases) {
        auto result = client->send(c.mail, 2000, true);
        EXPECT_EQ(result->code, -1) << c.what;
        EXPECT_EQ(result->msg.rfind("invalid mail: CR or LF in ", 0), 0u) << c.what << ": " << result->msg;
    }
    // An empty transcript shows that none of the five refused mails wrote a command.
    EXPECT_TRUE(client->get_debug_info().empty());
}

TEST_F(Smtp, SplitGreetingIsReadWhole) {
    auto peer = scripted("split-greeting");
    auto client = SmtpClient::create("127.0.0.1", peer->port(), false);
    ASSERT_TRUE(client);
    // An empty sender is sent as the null reverse path "<>".
    auto result = client->send(EMail::create("", "", "s", "c", {"a@b.test"}, {}, {}), 2000, true);
    EXPECT_EQ(result->code, 0) << result->msg;
    const std::string debug = client->get_debug_info();
    EXPECT_NE(debug.find("C: EHLO 127.0.0.1\r\nS: 250 mail.test\r\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("C: MAIL FROM: <>\r\nS: 250 ok\r\n"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("ready"), std::string::npos) << debug;
}

TEST_F(Smtp, MultiLineEhloReplyIsReadWhole) {
    auto peer = scripted("multiline-ehlo");
    auto client = SmtpClient::create("127.0.0.1", peer->port(), false);
    ASSERT_TRUE(client);
    auto result = client->send(EMail::create("", "", "s", "c", {"a@b.test"}, {}, {}), 2000, true);
    EXPECT_EQ(result->code, 0) << result->msg;
    const std::string debug = client->get_debug_info();
    // The three 250 lines of the EHLO reply are recorded as one S: entry, and MAIL FROM follows
    // only after the final "250 " line.
    EXPECT_NE(debug.find("S: 250-mail.test\r\n250-SIZE 1000\r\n250 AUTH LOGIN\r\nC: MAIL FROM"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("C: RCPT TO: <a@b.test>\r\nS: 250 ok\r\n"), std::string::npos) << debug;
}

TEST_F(Smtp, RejectedAuthReportsTheCodeAndTheTextInUtf8) {
    auto peer = scripted("reject-auth", true);
    auto client = SmtpClient::create("localhost", peer->port(), true, trusted());
    ASSERT_TRUE(client);
    auto result = client->send(EMail::create("kel@mail.test", "pw", "s", "c", {"a@b.test"}, {}, {}), 2000, false);
    // The code is the server's 535, and msg carries the server's reply text as UTF-8.
    EXPECT_EQ(result->code, 535);
    EXPECT_EQ(result->msg, "认证失败");
}

TEST_F(Smtp, NonNumericReplyIsAFailure) {
    auto peer = scripted("non-numeric");
    auto client = SmtpClient::create("127.0.0.1", peer->port(), false);
    ASSERT_TRUE(client);
    // A reply without a leading number gives code -1, and the raw text appears in both the message
    // and the log.
    auto result = client->send(EMail::create("", "", "s", "c", {"a@b.test"}, {}, {}), 2000, false);
    EXPECT_EQ(result->code, -1);
    EXPECT_EQ(result->msg, "invalid reply: hello there");
    EXPECT_TRUE(m_log->contains("stoint error. buf(hello there"));
}

// A server that never greets is given up after the greeting time-out; a
// refused connect at once.
TEST_F(Smtp, MissingGreetingAndRefusedConnectGiveNoClient) {
    auto peer = scripted("no-greeting");
    SmtpSettings settings;
    // With a 300 ms greeting limit, the whole create call must end well within 3000 ms.
    settings.greeting_timeout_ms = 300;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(SmtpClient::create("127.0.0.1", peer->port(), false, settings));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
    EXPECT_TRUE(m_log->contains("sync_recv_msg failed code.(3)"));

    const auto refused_begin = std::chrono::steady_clock::now();
    // Nothing listens on a freshly chosen free port, so the connect is refused at once.
    EXPECT_FALSE(SmtpClient::create("127.0.0.1", free_tcp_port(), false));
    EXPECT_LT(std::chrono::steady_clock::now() - refused_begin, std::chrono::milliseconds(2500));
    EXPECT_TRUE(m_log->contains("smtp cannot create socket: "));
}

// ------------------------------------------------------------- mail text

TEST(MailText, MessageHeadersBoundaryAndDotStuffing) {
    // \r\n, a bare \n and a bare \r all become CRLF, and each line starting with "." gets a second
    // dot. The body gives "..first", "second", "..third", "..x". The Bcc address is left out of
    // the headers.
    auto mail = EMail::create("a@b.test", "pw", "plain subject", ".first\r\nsecond\n.third\r.x", {"x@b.test", "y@b.test"},
                              {}, {"z@b.test"});
    // An empty boundary produces a single text/html message with no multipart parts.
    const std::string text = SmtpClient::message_text(*mail, "");
    EXPECT_EQ(text,
              "From: <a@b.test>\r\nTo: <x@b.test>,<y@b.test>\r\nSubject: plain subject\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/html;charset=\"utf-8\"\r\n\r\n..first\r\nsecond\r\n..third\r\n..x\r\n\r\n.\r\n");

    auto entity = std::make_shared<EMailEntity>();
    entity->add_header("X-B", "2");
    entity->add_header("X-A", "1");
    entity->set_content("body");
    mail->add_entity(entity);
    // The same entity is added twice, so the body part and the two copies give three delimiters.
    mail->add_entity(entity);
    const std::string multi = SmtpClient::message_text(*mail, "B0123456789abcde");
    EXPECT_NE(multi.find("Content-Type: multipart/mixed;boundary=B0123456789abcde\r\nMIME-Version: 1.0\r\n\r\n--B0123456789abcde\r\n"),
              std::string::npos);
    std::size_t delimiters = 0;
    for (auto pos = multi.find("\r\n--B0123456789abcde\r\n"); pos != std::string::npos;
         pos = multi.find("\r\n--B0123456789abcde\r\n", pos + 1)) {
        ++delimiters;
    }
    EXPECT_EQ(delimiters, 3u);
    // Headers come out sorted by name: X-A before X-B, although X-B was added first.
    EXPECT_NE(multi.find("\r\n--B0123456789abcde\r\nX-A: 1\r\nX-B: 2\r\n\r\nbody\r\n"), std::string::npos);
    // The closing delimiter "--boundary--" is followed by the end-of-data line.
    EXPECT_NE(multi.find("\r\n--B0123456789abcde--\r\n\r\n.\r\n"), std::string::npos);
}

TEST(MailText, NonAsciiSubjectIsEncodedInWordsOfAtMost75Characters) {
    // A pure-ASCII subject is returned unchanged.
    EXPECT_EQ(SmtpClient::encode_subject("plain"), "plain");
    std::string long_subject;
    // 40 repeats give 80 CJK characters, 240 UTF-8 bytes. That is too long for one encoded word,
    // so the result must be folded.
    for (int i = 0; i < 40; ++i) {
        long_subject += "崩溃";
    }
    const std::string encoded = SmtpClient::encode_subject(long_subject);
    std::string decoded;
    std::size_t pos = 0;
    while (pos < encoded.size()) {
        // Words are separated by CRLF and a space. The loop strips the 10-character "=?UTF-8?B?"
        // prefix and the 2-character "?=" suffix before decoding.
        auto end = encoded.find("\r\n ", pos);
        const std::string word = encoded.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        EXPECT_LE(word.size(), 75u);
        ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
        decoded += kel::util::Base64::decode(word.substr(10, word.size() - 12));
        pos = end == std::string::npos ? encoded.size() : end + 3;
    }
    EXPECT_EQ(decoded, long_subject);
}

TEST(MailText, ReplyCompleteness) {
    struct Case {
        std::string received;
        std::size_t length;
    };
    // complete_reply_length is the byte count of the first complete reply, including its final
    // CRLF, or 0 when no reply is complete yet. "220 mail" has no CRLF, so it gives 0.
    // Continuation lines without a final "250 " line give 0. "250-a\r\n250 b\r\n" gives 14 and
    // leaves "left" out. A line with no code still counts as complete (7).
    const Case cases[] = {
        {"220 mail", 0},
        {"220 mail\r\n", 10},
        {"250-a\r\n250-b\r\n", 0},
        {"250-a\r\n250 b\r\nleft", 14},
        {"250\r\n", 5},
        {"hello\r\n", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SmtpClient::complete_reply_length(c.received), c.length) << c.received;
    }
    // stoint reads the leading digits and gives 0 when there are none.
    EXPECT_EQ(SmtpClient::stoint("250-mail"), 250);
    EXPECT_EQ(SmtpClient::stoint("535 no"), 535);
    EXPECT_EQ(SmtpClient::stoint("oops"), 0);
}

TEST(MailText, AttachmentParts) {
    temp_dir dir;
    {
        std::ofstream out(dir.file("data.txt"), std::ios::binary);
        out << std::string(100, 'q');
    }
    auto part = EMailEntity::create_attach(dir.file("data.txt"));
    const std::string text = part->to_string();
    // 100 bytes encode to 136 base64 characters. That is past the line limit, so the wrapped body
    // contains a CRLF.
    const std::string body = kel::util::Base64::encode(std::string(100, 'q'), kel::util::Base64::kStandard, true);
    // The attachment's headers are written in name order, a blank line separates them from the
    // body, and the body ends with CRLF.
    EXPECT_EQ(text, "Content-Disposition: attachment;filename=data.txt\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Type: application/octet-stream;name=data.txt\r\n\r\n" + body + "\r\n");
    EXPECT_NE(body.find("\r\n"), std::string::npos);

    auto missing = EMailEntity::create_attach(dir.file("none.txt"));
    EXPECT_EQ(missing->content(), "");
    // get_header returns the given default only for an absent name.
    EXPECT_EQ(missing->get_header("Content-Transfer-Encoding", "-"), "base64");
    EXPECT_EQ(missing->get_header("X-None", "-"), "-");
    missing->add_header("X-A", "1");
    // Adding a header name again replaces its value.
    missing->add_header("X-A", "2");
    EXPECT_EQ(missing->get_header("X-A", "-"), "2");

    // Basename returns the text after the last '/'. A trailing slash gives an empty name, and a
    // path with no slash is returned whole.
    EXPECT_EQ(kel::net::email::Basename("/a/b/"), "");
    EXPECT_EQ(kel::net::email::Basename("name"), "name");
    EXPECT_EQ(kel::net::email::Basename(""), "");
    EXPECT_EQ(kel::net::email::Basename("/x/y.log"), "y.log");
}

}  // namespace
