/*
 * Tests read_global_conf and GlobalConf. The cases cover constructor defaults, the defaults used
 * when an INI file lacks a key, reading of every key, atoi-like numbers and flags, timeouts given
 * in seconds, mail settings, path resolution, and assignment sharing the mail object. key_table
 * lists each key once, with a value to write, the value then read and both kinds of default. Three
 * tests run over the whole table. The fixture writes INI files into a scratch directory and
 * deletes them in TearDown.
 */
#include "rpc/global_conf.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/body_cipher.h"
#include "core/fs/ini/ini_file.h"
#include "core/fs/path.h"
#include "support/temp_root.h"

namespace kel {
namespace rpc {
namespace {

using Getter = std::function<std::string(const GlobalConf&)>;

// These turn each member into a Getter that returns text, so string, number and bool members all
// compare against the table's char* columns. NUMBER uses std::to_string, and FLAG gives "true" or
// "false".
#define TEXT(member) [](const GlobalConf& c) { return c.member; }
#define NUMBER(member) [](const GlobalConf& c) { return std::to_string(c.member); }
#define FLAG(member) [](const GlobalConf& c) { return std::string(c.member ? "true" : "false"); }

// One INI key: where it lives, a value to write, what the member then holds,
// and the member's value for a file without the key and for no file at all.
struct KeyRow {
    const char* section;
    const char* key;
    // written and read differ where the reader converts: "1" for open_tracing reads as "true", and
    // "2" seconds of request_timeout reads as "2000".
    const char* written;
    const char* read;
    // The two defaults differ for some keys. For example, used_verbose_log is 0 after reading a
    // file but 2 after construction, and rpc_pub_addr ends in 9003 versus 9008.
    const char* file_default;
    const char* ctor_default;
    Getter get;
};

const std::vector<KeyRow>& key_table() {
    // Built once on first use. Rows of one section must stay next to each other, because
    // EveryKeyOfEverySectionIsRead writes a section header only when the section changes.
    static const std::vector<KeyRow> rows = {
        {"rpc", "tracing_plugin", "libtrace.so", "libtrace.so", "", "", TEXT(tracing_plugin)},
        {"rpc", "tracing_conf", "t.json", "t.json", "", "zipkin_config.json", TEXT(tracing_conf)},
        {"rpc", "open_tracing", "1", "true", "false", "true", FLAG(open_tracing)},
        {"rpc", "host_ip", "10.1.2.3", "10.1.2.3", "", "", TEXT(host_ip)},
        {"rpc", "log_level", "3", "3", "0", "0", NUMBER(log_level)},
        {"rpc", "log_max_files", "11", "11", "7", "7", NUMBER(log_max_files)},
        {"rpc", "log_file_max_size", "4096", "4096", "0", "0", NUMBER(log_file_max_size)},
        {"rpc", "used_verbose_log", "1", "1", "0", "2", NUMBER(used_verbose_log)},
        {"rpc", "used_verbose_async", "0", "false", "true", "true", FLAG(used_verbose_async)},
        {"rpc", "used_reduce_log", "1", "true", "false", "false", FLAG(used_reduce_log)},
        {"rpc", "used_backtrace_gdb", "1", "true", "false", "false", FLAG(used_backtrace_gdb)},
        {"rpc", "disable_client_multi_thread_cb", "1", "true", "false", "false",
         FLAG(disable_client_multi_thread_cb)},
        {"rpc", "disable_service_multi_thread_cb", "1", "true", "false", "false",
         FLAG(disable_service_multi_thread_cb)},
        {"metrics", "prometheus_addr", "tcp://127.0.0.1:9091", "tcp://127.0.0.1:9091", "", "",
         TEXT(prometheus_addr)},
        {"metrics", "prometheus_account", "acct", "acct", "qivex", "qivex", TEXT(prometheus_account)},
        {"metrics", "prometheus_pwd", "pw", "pw", "qivex", "qivex", TEXT(prometheus_pwd)},
        {"metrics", "prometheus_push_interval", "9", "9", "5", "5", NUMBER(prometheus_push_interval)},
        {"metrics", "open_push_metrics_to_monitor", "1", "true", "false", "false",
         FLAG(open_push_metrics_to_monitor)},
        {"metrics", "push_monitor_addr", "tcp://127.0.0.1:7000", "tcp://127.0.0.1:7000", "", "",
         TEXT(push_monitor_addr)},
        {"metrics", "prometheus_pull_addr", "tcp://127.0.0.1:9090", "tcp://127.0.0.1:9090", "", "",
         TEXT(prometheus_pull_addr)},
        {"metrics", "prometheus_job_prefix", "job", "job", "", "", TEXT(prometheus_job_prefix)},
        {"metrics", "prometheus_instance_prefix", "inst", "inst", "", "",
         TEXT(prometheus_instance_prefix)},
        {"auth", "auth_file", "pw.yaml", "pw.yaml", "auth.yaml", "auth.yaml", TEXT(auth_file)},
        {"bus", "rpc_pub_addr", "tcp://127.0.0.1:1", "tcp://127.0.0.1:1", "tcp://127.0.0.1:9003",
         "tcp://127.0.0.1:9008", TEXT(rpc_pub_addr)},
        {"bus", "rpc_pull_addr", "tcp://127.0.0.1:2", "tcp://127.0.0.1:2", "tcp://127.0.0.1:9001",
         "tcp://127.0.0.1:9001", TEXT(rpc_pull_addr)},
        {"bus", "rpc_push_resp_thread_num", "4", "4", "1", "1", NUMBER(rpc_push_resp_thread_num)},
        {"bus", "wait_bus_start_time", "8", "8", "5", "5", NUMBER(wait_bus_start_time)},
        {"name_service", "bind_name_service_addr", "tcp://*:1", "tcp://*:1", "tcp://*:8091",
         "tcp://*:8091", TEXT(bind_name_service_addr)},
        {"name_service", "health_addr", "tcp://127.0.0.1:3", "tcp://127.0.0.1:3",
         "tcp://127.0.0.1:41213", "tcp://*:41213", TEXT(health_addr)},
        {"name_service", "tcp_use_access_ip", "1", "1", "0", "0", NUMBER(tcp_use_access_ip)},
        {"name_service", "consul_addr", "tcp://127.0.0.1:8500", "tcp://127.0.0.1:8500", "", "",
         TEXT(consul_addr)},
        {"name_client", "name_service_addr", "tcp://127.0.0.1:4", "tcp://127.0.0.1:4",
         "tcp://127.0.0.1:8090", "tcp://127.0.0.1:8091", TEXT(name_service_addr)},
        {"name_client", "send_inval", "6", "6", "0", "1", NUMBER(send_inval)},
        {"name_client", "get_inval", "7", "7", "0", "3", NUMBER(get_inval)},
        {"name_client", "name_service_type", "1", "1", "0", "0", NUMBER(name_service_type)},
        {"name_client", "client_subscribe_type", "2", "2", "1", "1", NUMBER(client_subscribe_type)},
        {"name_client", "consul_check_type", "1", "1", "0", "0", NUMBER(consul_check_type)},
        {"client", "request_timeout", "2", "2000", "5000", "5000", NUMBER(request_timeout)},
        {"client", "connect_timeout", "3", "3000", "5000", "5000", NUMBER(connect_timeout)},
        {"daemon", "daemon_service_addr", "tcp://127.0.0.1:5", "tcp://127.0.0.1:5", "",
         "tcp://127.0.0.1:8092", TEXT(daemon_service_addr)},
    };
    return rows;
}

// A scratch directory for configuration files, removed afterwards.
class GlobalConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kel_test::make_temp_dir("kel_global_conf_");
        // make_temp_dir returns an empty path on failure, and the ASSERT then stops the test
        // before any file is written.
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so every file placed in m_dir must be recorded in
        // m_files.
        for (const auto& file : m_files) ::unlink(file.c_str());
        ::rmdir(m_dir.c_str());
    }

    // Writes `text` into a file of the scratch directory and returns its path.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = m_dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before anything reads it.
        std::ofstream(path) << text;
        m_files.push_back(path);
        return path;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(GlobalConfTest, ConstructorHoldsTheValuesOfAProcessThatReadNoFile) {
    GlobalConf conf;
    for (const KeyRow& row : key_table()) {
        EXPECT_EQ(row.get(conf), row.ctor_default) << row.section << "/" << row.key;
    }
    // The constructor already allocates the mail settings, with port 0, an empty host and mail
    // disabled.
    ASSERT_TRUE(conf.mail);
    EXPECT_EQ(conf.mail->port, 0);
    EXPECT_FALSE(conf.mail->enabled);
    EXPECT_TRUE(conf.mail->host.empty());
    EXPECT_TRUE(conf.mail->from_address.empty());
    EXPECT_TRUE(conf.conf_dir.empty());
}

TEST_F(GlobalConfTest, MissingKeysTakeTheFileDefaultsNotTheConstructorDefaults) {
    // An empty but loadable file makes every key "missing", so each member takes its file default
    // rather than its constructor default.
    std::string path = write("empty.ini", "");
    GlobalConf conf;
    ASSERT_TRUE(read_global_conf(path, &conf));
    for (const KeyRow& row : key_table()) {
        EXPECT_EQ(row.get(conf), row.file_default) << row.section << "/" << row.key;
    }
    // Reading a file sets the mail port to 465 and fills in a host, yet mail stays disabled.
    EXPECT_EQ(conf.mail->port, 465);
    EXPECT_FALSE(conf.mail->host.empty());
    EXPECT_FALSE(conf.mail->enabled);
    // conf_dir becomes the directory of the file that was read.
    EXPECT_EQ(conf.conf_dir, m_dir);
}

TEST_F(GlobalConfTest, EveryKeyOfEverySectionIsRead) {
    std::string text;
    std::string section;
    for (const KeyRow& row : key_table()) {
        // Starts a new "[section]" header at each change of section, so the text is one block of
        // key=value lines per section.
        if (section != row.section) {
            section = row.section;
            text += "[" + section + "]\n";
        }
        text += std::string(row.key) + "=" + row.written + "\n";
    }
    std::string path = write("full.ini", text);
    GlobalConf conf;
    ASSERT_TRUE(read_global_conf(path, &conf));
    for (const KeyRow& row : key_table()) {
        EXPECT_EQ(row.get(conf), row.read) << row.section << "/" << row.key;
    }
}

// Numbers go through atoi-like parsing: "abc" gives 0, "12abc" gives 12 and "-1" gives -1. A flag
// is true for any non-zero result. An empty value counts as missing, so it takes the file defaults
// of false and 7.
TEST_F(GlobalConfTest, NumbersAndFlagsAreReadLikeAtoi) {
    struct Case {
        const char* value;
        bool open_tracing;
        int log_max_files;
    } cases[] = {
        {"7", true, 7}, {"abc", false, 0}, {"12abc", true, 12}, {"0", false, 0}, {"-1", true, -1},
        {"", false, 7},  // an empty value counts as missing
    };
    for (const Case& c : cases) {
        // Each case rewrites the same file name, and a fresh GlobalConf reads it.
        std::string path = write("flags.ini", std::string("[rpc]\nopen_tracing=") + c.value +
                                                  "\nlog_max_files=" + c.value + "\n");
        GlobalConf conf;
        ASSERT_TRUE(read_global_conf(path, &conf));
        EXPECT_EQ(conf.open_tracing, c.open_tracing) << "'" << c.value << "'";
        EXPECT_EQ(conf.log_max_files, c.log_max_files) << "'" << c.value << "'";
    }
}

TEST_F(GlobalConfTest, TimeoutsAreSecondsInTheFileAndSaturateInsteadOfOverflowing) {
    // Seconds are multiplied by 1000. 3000000 * 1000 exceeds INT_MAX (2147483647), so the value is
    // clamped to INT_MAX, and the negative one to INT_MIN.
    std::string path = write("timeouts.ini", "[client]\nrequest_timeout=3000000\nconnect_timeout=-3000000\n");
    GlobalConf conf;
    ASSERT_TRUE(read_global_conf(path, &conf));
    EXPECT_EQ(conf.request_timeout, INT_MAX);
    EXPECT_EQ(conf.connect_timeout, INT_MIN);
}

TEST_F(GlobalConfTest, MailIsEnabledWithSenderPasswordAndRecipients) {
    // The file holds the password in the form util::encrypt_special produces. The reader turns it
    // back into "s3cret".
    std::string cipher = util::encrypt_special("s3cret");
    std::string path = write("mail.ini", "[email]\nfrom_address=a@example.com\nfrom_passwd=" + cipher +
                                             "\nto_address=b@example.com|c@example.com\n"
                                             "host=mail.example.com\nport=2465\nprefix_title=[alert]\n");
    GlobalConf conf;
    ASSERT_TRUE(read_global_conf(path, &conf));
    const auto& mail = *conf.mail;
    EXPECT_EQ(mail.from_address, "a@example.com");
    EXPECT_EQ(mail.from_passwd, "s3cret");
    EXPECT_EQ(mail.to_address, "b@example.com|c@example.com");
    EXPECT_EQ(mail.host, "mail.example.com");
    EXPECT_EQ(mail.port, 2465);
    EXPECT_EQ(mail.prefix_title, "[alert]");
    // Mail is enabled once sender, password and recipients are all present.
    EXPECT_TRUE(mail.enabled);
}

TEST_F(GlobalConfTest, AnEmptyPasswordKeepsTheKnownOneAndNeverDisablesTheMail) {
    std::string without = write("nopass.ini", "[email]\nfrom_address=a@example.com\nto_address=b@example.com\n");
    GlobalConf fresh;
    // Without from_passwd the mail stays disabled and the password stays empty.
    ASSERT_TRUE(read_global_conf(without, &fresh));
    EXPECT_FALSE(fresh.mail->enabled);
    EXPECT_TRUE(fresh.mail->from_passwd.empty());

    std::string with = write("pass.ini", "[email]\nfrom_address=a@example.com\nto_address=b@example.com\n"
                                         "from_passwd=" + util::encrypt_special("pw") + "\n");
    GlobalConf conf;
    ASSERT_TRUE(read_global_conf(with, &conf));
    ASSERT_TRUE(conf.mail->enabled);
    // A later file without a password keeps the one read earlier, so mail remains enabled.
    ASSERT_TRUE(read_global_conf(without, &conf));
    EXPECT_EQ(conf.mail->from_passwd, "pw");
    EXPECT_TRUE(conf.mail->enabled);

    // Enabled stays set even when a later file drops the sender.
    std::string empty = write("empty.ini", "");
    // A later read can empty from_address, but it never clears enabled.
    ASSERT_TRUE(read_global_conf(empty, &conf));
    EXPECT_TRUE(conf.mail->from_address.empty());
    EXPECT_TRUE(conf.mail->enabled);
}

TEST_F(GlobalConfTest, AFileThatCannotBeLoadedLeavesTheRecordUntouched) {
    GlobalConf conf;
    conf.send_inval = 42;
    // When the file cannot be loaded, the function returns false before touching any member, so
    // both the preset send_inval and the empty conf_dir survive.
    EXPECT_FALSE(read_global_conf(m_dir + "/missing.ini", &conf));
    EXPECT_EQ(conf.send_inval, 42);
    EXPECT_TRUE(conf.conf_dir.empty());
}

TEST_F(GlobalConfTest, NullArgumentsAreRefused) {
    GlobalConf conf;
    util::ini::IniFile file;
    // A null IniFile or a null GlobalConf is refused with false.
    EXPECT_FALSE(read_global_conf(static_cast<util::ini::IniFile*>(nullptr), &conf));
    EXPECT_FALSE(read_global_conf(&file, nullptr));
}

TEST_F(GlobalConfTest, ALoadedFileFillsTheRecord) {
    std::string path = write("loaded.ini", "[client]\nrequest_timeout=2\n");
    util::ini::IniFile file;
    // load returns 0 on success. The IniFile form then fills the record just as the path form
    // does, including conf_dir.
    ASSERT_EQ(file.load(path), 0);
    GlobalConf conf;
    ASSERT_TRUE(read_global_conf(&file, &conf));
    // The file gives request_timeout 2 seconds, which becomes 2000. connect_timeout was not given,
    // so it takes its file default of 5000.
    EXPECT_EQ(conf.request_timeout, 2000);
    EXPECT_EQ(conf.connect_timeout, 5000);
    EXPECT_EQ(conf.conf_dir, m_dir);
}

TEST_F(GlobalConfTest, ARelativePathIsTakenFromTheExecutablesDirectory) {
    // The pid in the name keeps test processes running at the same time from using the same file
    // beside the executable.
    std::string name = "kel_global_conf_" + std::to_string(::getpid()) + ".ini";
    std::string beside = util::get_current_module_path() + name;
    std::ofstream(beside) << "[rpc]\nhost_ip=1.2.3.4\n";
    // Recorded so that TearDown unlinks it. This file is outside m_dir, so rmdir is not affected.
    m_files.push_back(beside);

    GlobalConf conf;
    ASSERT_TRUE(read_global_conf(name, &conf));
    EXPECT_EQ(conf.host_ip, "1.2.3.4");
    std::string directory = util::get_current_module_path();
    // get_current_module_path ends with a separator, but conf_dir is stored without one.
    directory.pop_back();  // no trailing separator
    EXPECT_EQ(conf.conf_dir, directory);

    // An absolute path is used unchanged.
    std::string absolute = write("abs.ini", "[rpc]\nhost_ip=5.6.7.8\n");
    ASSERT_TRUE(read_global_conf(absolute, &conf));
    EXPECT_EQ(conf.host_ip, "5.6.7.8");
}

TEST_F(GlobalConfTest, AssignmentSharesTheMailSettings) {
    GlobalConf a;
    GlobalConf b;
    b.host_ip = "9.9.9.9";
    // Copy assignment replaces every field. mail is a shared pointer, so both records then point
    // to one mail object.
    b = a;
    EXPECT_EQ(b.host_ip, "");
    EXPECT_EQ(a.mail, b.mail);
    a.mail->to_address = "x@example.com";
    // A change made through a is seen through b.
    EXPECT_EQ(b.mail->to_address, "x@example.com");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
