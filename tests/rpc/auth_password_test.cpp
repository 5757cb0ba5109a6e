/*
 * Tests cover three things: reading the password file into one map, choosing a password for an
 * endpoint, and turning address text into one canonical form. The fixture gives each test a fresh
 * temporary directory and clears the shared RPC log capture. write() records every file it creates
 * so that TearDown can remove them. Log checks then show that a failed read logs only the file and
 * reason, and that no secret from the file reaches any log line.
 */
#include "rpc/auth_password.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/yaml/yaml.h"
#include "rpc/endpoint.h"
#include "rpc/testing/log_capture.h"
#include "support/temp_root.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::RpcLogCapture;

class PasswordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is a process-wide singleton, so lines left by earlier tests would otherwise
        // satisfy or spoil the contains/find checks below.
        RpcLogCapture::instance().clear();
        m_dir = kel_test::make_temp_dir("kel_auth_");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        // Files are unlinked first because rmdir removes only an empty directory; a file created
        // without write() would leave the directory behind.
        for (const auto& f : m_files) {
            unlink(f.c_str());
        }
        rmdir(m_dir.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the path reaches the reader.
        std::ofstream(path) << text;
        m_files.push_back(path);
        return path;
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

// Entries from both sections land in one map: protocol entries keyed by protocol name, node
// entries keyed by endpoint text. A node item without a password, or one that is a plain scalar,
// adds nothing.
TEST_F(PasswordFileTest, ProtocolAndNodeEntriesFillOneMap) {
    const std::string path = write("auth.yaml",
                                   "protocol:\n"
                                   "  kel: default-secret\n"
                                   "  redis: redis-secret\n"
                                   "node:\n"
                                   "  - endpoint: tcp://10.0.0.1:8091\n"
                                   "    password: node-secret\n"
                                   "  - endpoint: tcp://10.0.0.2:8091\n"
                                   "  - just a scalar\n"
                                   "  - endpoint: kel\n"
                                   "    password: node-wins\n");
    std::map<std::string, std::string> passwords;
    ASSERT_TRUE(read_password_from_file(path, passwords));
    // "kel" is first read as default-secret from the protocol section, then replaced by the node
    // entry whose endpoint text is "kel", so node entries are applied after protocol entries and
    // win on equal keys.
    EXPECT_EQ(passwords, (std::map<std::string, std::string>{
                             {"kel", "node-wins"},
                             {"redis", "redis-secret"},
                             {"tcp://10.0.0.1:8091", "node-secret"},
                         }));
}

// The lookup tries the endpoint's own address key first, then the "kel" default, but only for
// default, default_json and dynamic_load. Other protocols with no address entry get an empty
// password. The scheme is part of the key, so ssl misses a tcp entry, and the uds key carries a
// ":0" port the endpoint text lacks.
TEST_F(PasswordFileTest, LookupByAddressThenDefaultForOwnProtocols) {
    const std::map<std::string, std::string> passwords = {
        {"kel", "default-secret"},
        {"tcp://10.0.0.1:8091", "node-secret"},
        {"uds:///tmp/a.sock:0", "path-secret"},
    };
    struct Case {
        std::string endpoint;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"tcp://10.0.0.1:8091|http", "node-secret"},
        {"tcp://10.0.0.3:8091|default", "default-secret"},
        {"tcp://10.0.0.3:8091|default_json", "default-secret"},
        {"tcp://10.0.0.3:8091|dynamic_load", "default-secret"},
        {"tcp://10.0.0.3:8091|http", ""},
        {"tcp://10.0.0.3:8091|gw", ""},
        {"ssl://10.0.0.1:8091|http", ""},
        {"uds:///tmp/a.sock|http", "path-secret"},
        // The key holds the stored ip: a host name entry never matches.
        {"tcp://localhost:8091|http", ""},
    };
    for (const auto& c : cases) {
        // The endpoint text is streamed into the failure message so a failing case names itself.
        EXPECT_EQ(get_auth_password(endpoint_from_string(c.endpoint), passwords), c.password)
            << c.endpoint;
    }
    // With an empty map, even a framework protocol gets an empty password.
    EXPECT_EQ(get_auth_password(endpoint_from_string("tcp://10.0.0.3:1|default"), {}), "");
}

// A document with neither section reads nothing, returns false and is not treated as an error, so
// no log line names the reader.
TEST_F(PasswordFileTest, EmptyDocumentReturnsFalseWithoutErrorLine) {
    const std::string path = write("empty.yaml", "other:\n  key: value\n");
    std::map<std::string, std::string> passwords;
    EXPECT_FALSE(read_password_from_file(path, passwords));
    EXPECT_TRUE(passwords.empty());
    EXPECT_FALSE(RpcLogCapture::instance().contains("read_password_from_file"));
    // Entries held before the call count.
    passwords["kel"] = "x";
    // The same file now returns true only because the map already held an entry, so the result
    // reflects the map after reading, not what this file added.
    EXPECT_TRUE(read_password_from_file(path, passwords));
}

// A missing file returns false, leaves earlier entries untouched and logs exactly one error line.
TEST_F(PasswordFileTest, MissingFileLogsTheFileAndReason) {
    std::map<std::string, std::string> passwords = {{"keep", "me"}};
    const std::string path = m_dir + "/absent.yaml";
    EXPECT_FALSE(read_password_from_file(path, passwords));
    EXPECT_EQ(passwords.size(), 1u);
    const auto lines = RpcLogCapture::instance().find(util::logger::kError, "read_password_from_file");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can only match at the start, so this checks the line begins with the
    // fixed prefix, the path and the opening of the exception text.
    EXPECT_EQ(lines[0].rfind("read_password_from_file filed, file:(" + path + "), exception:(", 0),
              0u)
        << lines[0];
}

// The unterminated quote makes the document fail to parse.
TEST_F(PasswordFileTest, ParseErrorsAndValuesNeverReachTheLog) {
    const std::string secret = "TopSecret-42";
    const std::string text = "protocol:\n"
                             "  kel: \"" + secret + "\n"
                             "node:\n"
                             "  - endpoint: tcp://1.2.3.4:1\n";
    const std::string path = write("bad.yaml", text);
    // The reader's own text quotes the failing line, secret included.
    try {
        util::Yaml::Node root;
        util::Yaml::Parse(root, path.c_str());
        FAIL() << "the document should not parse";
    } catch (const util::Yaml::Exception& e) {
        EXPECT_NE(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
    std::map<std::string, std::string> passwords;
    EXPECT_FALSE(read_password_from_file(path, passwords));
    // The failure line names the file, yet the loop below shows none of the logged text carries
    // the secret.
    EXPECT_TRUE(RpcLogCapture::instance().contains("read_password_from_file filed, file:(" + path));
    for (const auto& line : RpcLogCapture::instance().lines()) {
        EXPECT_EQ(line.second.find(secret), std::string::npos) << line.second;
    }

    // The second half checks that a successful read also logs nothing holding the value.
    RpcLogCapture::instance().clear();
    const std::string good = write("good.yaml", "protocol:\n  kel: " + secret + "\n");
    std::map<std::string, std::string> read;
    EXPECT_TRUE(read_password_from_file(good, read));
    EXPECT_EQ(read["kel"], secret);
    for (const auto& line : RpcLogCapture::instance().lines()) {
        EXPECT_EQ(line.second.find(secret), std::string::npos) << line.second;
    }
}

// IPv6 text is rewritten to compressed form, with leading zeros dropped and a run of zero groups
// folded into "::", and a "%" zone suffix is kept. IPv4 text, host names and the empty string pass
// through unchanged.
TEST(MakeUniformAddress, CanonicalAddressTextsOthersUnchanged) {
    EXPECT_EQ(make_uniform_address("2001:0db8:0000:0000:0000:0000:0000:0001"), "2001:db8::1");
    EXPECT_EQ(make_uniform_address("0:0:0:0:0:0:0:1"), "::1");
    EXPECT_EQ(make_uniform_address("fe80::0001%999"), "fe80::1%999");
    EXPECT_EQ(make_uniform_address("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(make_uniform_address("example.org"), "example.org");
    EXPECT_EQ(make_uniform_address(""), "");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
