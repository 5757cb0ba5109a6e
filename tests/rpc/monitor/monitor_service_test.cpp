/*
 * Unit tests that call MonitorService's methods directly, with no server: building and converting
 * Prometheus queries, the two push hooks and metric forwarding, and the file methods (listing,
 * chunked download, compression) that work below a configured root and check the caller. File
 * tests get a fresh scratch folder with the root below it. Replies are observed through a Closure
 * whose done callback counts or inspects each one; the download tests expect every piece to have
 * gone out by the time the handler returns, so the checks after each call see the finished
 * exchange.
 */
#include "rpc/monitor/monitor_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/md5.h"
#include "core/fs/path.h"
#include "support/command.h"
#include "rpc/rpc_exception.h"
#include "support/scratch.h"

namespace kel {
namespace rpc {
namespace {

using monitor::CompressFileReq;
using monitor::CompressFileRsp;
using monitor::DownloadFileReq;
using monitor::DownloadFileRsp;
using monitor::QueryDirInfoDetailsReq;
using monitor::QueryDirInfoDetailsRsp;
using monitor::QueryTargetReq;
using monitor::QueryTargetRsp;

// A monitor that counts what reaches its two hooks.
class CountingMonitor : public MonitorService {
public:
    // Overrides of the two hooks: a count shows whether a push got past the service's field
    // checks.
    void on_push_metrics(std::shared_ptr<monitor::MetricHttpDataPush>) override { ++metrics; }
    void on_push_log(std::shared_ptr<monitor::LogDataPush>) override { ++logs; }
    int metrics = 0;
    int logs = 0;
};

// A closure as a loopback peer's call gets it; `runs` counts its replies.
std::shared_ptr<Closure> local_closure(int& runs, const std::string& ip = "127.0.0.1",
                                       const std::string& auth = "", bool verified = false) {
    // The done callback keeps a reference to runs, so the counter must outlive every reply the
    // closure sends.
    auto closure = std::make_shared<Closure>("rpc.monitor_service", auth);
    closure->set_remote_addr(ip, 40000);
    closure->set_channel_verified(verified);
    closure->set_done([&runs] { ++runs; });
    return closure;
}

void write_file(const std::string& path, size_t size, char fill = 'k') {
    std::ofstream out(path, std::ios::binary);
    std::string data(size, fill);
    // Letters vary along the file, e.g. i = 13 gives (91 + 1) % 26 = 14, so 'o'; a piece read from
    // the wrong offset would not match.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    out << data;
}

TEST(MonitorQueryTest, SelectorJoinsTheGivenFieldsEscapedAndPercentEncoded) {
    MonitorService service;
    // The third argument is the query base address that every URL below starts with.
    service.set_prometheus_conf("", "", "http://127.0.0.1:9090", Endpoint());
    auto request = std::make_shared<QueryTargetReq>();
    // With no field set the selector is empty and only the path and the query key remain.
    EXPECT_EQ(service.packer_request(request), "http://127.0.0.1:9090/api/v1/query?query=");
    request->set_job("a");
    request->set_instance("b");
    // Each set field becomes its own {label="value"} selector, joined by and, and the whole
    // selector is percent-encoded.
    EXPECT_EQ(service.packer_request(request),
              "http://127.0.0.1:9090/api/v1/query?query=%7Bjob%3D%22a%22%7Dand%7Binstance%3D%22b%22%7D");
    // A quote cannot end the label value early.
    request->set_job("x\"} or {__name__=~\".+");
    request->clear_instance();
    // The quote is escaped with a backslash (encoded %5C) before encoding, so the whole text stays
    // one label value.
    EXPECT_EQ(service.packer_request(request),
              "http://127.0.0.1:9090/api/v1/query?query=%7Bjob%3D%22x%5C%22%7D%20or%20%7B__name__%3D~%5C%22.%2B%22%7D");
    // A newline in any field is refused: the call throws a system_error carrying InvalidParameter.
    request->set_type("t\nx");
    try {
        service.packer_request(request);
        ADD_FAILURE() << "a control character was accepted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), InvalidParameter);
    }
}

TEST(MonitorQueryTest, ConvertsPrometheusReplies) {
    // Time keeps only whole seconds (1700000000.781 gives 1700000000), a non-string job becomes
    // empty, conversion stops at the first entry lacking type so i3 is lost too, and a reply that
    // is not a success object with a result list gives no rows.
    struct Case {
        const char* body;
        std::vector<std::string> rows;  // "job/instance/type/time/value"
    } cases[] = {
        {R"({"status":"success","data":{"resultType":"vector","result":[
            {"metric":{"instance":"i1","job":"j1","type":"t1"},"value":[1700000000.781,"3"]},
            {"metric":{"instance":"i2","job":7,"type":"t2"},"value":[5,"4.5"]}]}})",
         {"j1/i1/t1/1700000000/3", "/i2/t2/5/4.5"}},
        {R"({"status":"error","errorType":"bad_data","error":"parse error"})", {}},
        {R"({"status":"success","data":{"result":[
            {"metric":{"instance":"i1","job":"j1","type":"t1"},"value":[1,"1"]},
            {"metric":{"instance":"i2","job":"j2"},"value":[2,"2"]},
            {"metric":{"instance":"i3","job":"j3","type":"t3"},"value":[3,"3"]}]}})",
         {"j1/i1/t1/1/1"}},
        {R"({"status":"success","data":{"result":[{"value":[1,"1"]}]}})", {}},
        {R"({"status":"success","data":"x"})", {}},
        {"not json", {}},
        {R"({"status":5})", {}},
    };
    MonitorService service;
    for (const Case& c : cases) {
        auto response = std::make_shared<QueryTargetRsp>();
        // The converted entries land in target_data of the response; each is rebuilt here in the
        // job/instance/type/time/value form.
        service.convert_target_data(c.body, response);
        std::vector<std::string> rows;
        for (const monitor::TargetData& t : response->target_data()) {
            rows.push_back(t.job() + "/" + t.instance() + "/" + t.type() + "/" +
                           std::to_string(t.time()) + "/" + t.value());
        }
        EXPECT_EQ(rows, c.rows) << c.body;
    }
}

TEST(MonitorPushTest, PushesWithMissingFieldsAreDroppedAndGatewayIsOptional) {
    CountingMonitor service;
    int forwarded = 0;
    std::string seen;
    // Takes the place of sending to the gateway; seen records the gateway port, auth text, path
    // and body of the last forward.
    service.set_metrics_forwarder([&](const Endpoint& gateway, const std::string& auth,
                                      const std::string& path, const std::string& body) {
        ++forwarded;
        seen = std::to_string(gateway.port()) + " " + auth + " " + path + " " + body;
    });
    auto push = std::make_shared<monitor::MetricHttpDataPush>();
    push->set_path("/metrics/job/a");
    service.on_method_metrics_push(push);  // no body
    EXPECT_EQ(service.metrics, 0);
    push->set_body("x 1\n");
    service.on_method_metrics_push(push);  // no gateway configured
    // With a body the hook runs, but nothing is forwarded until a gateway is configured.
    EXPECT_EQ(service.metrics, 1);
    EXPECT_EQ(forwarded, 0);
    Endpoint gateway;
    gateway.set_ip("127.0.0.1");
    gateway.set_port(9091);
    // From here on a metric push with a body is also forwarded, carrying the gateway port, an auth
    // text, the push path and the body.
    service.set_prometheus_conf("user", "pw", "http://127.0.0.1:9090", gateway);
    service.on_method_metrics_push(push);
    EXPECT_EQ(forwarded, 1);
    EXPECT_EQ(seen, "9091 dXNlcjpwdw== /metrics/job/a x 1\n");

    auto log = std::make_shared<monitor::LogDataPush>();
    log->set_file_name("a.log");
    service.on_method_log_push(log);  // no server name
    log->set_server_name("s");
    service.on_method_log_push(log);
    // Only the push naming both a file and a server reached the hook.
    EXPECT_EQ(service.logs, 1);
}

// Each test gets its own scratch folder; the root is set with a trailing slash while requests name
// it without one, so the service must treat both as the same folder.
class MonitorFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = scratch.dir() + "/root";
        ::mkdir(root.c_str(), 0755);
        service.set_file_root(root + "/");
    }

    // The service writes each outcome into this Error; tests that make several calls replace it
    // before each one.
    std::shared_ptr<Error> error = std::make_shared<Error>();
    kel_test::Scratch scratch;
    std::string root;
    MonitorService service;
    int runs = 0;
};

// At 1048575 bytes a file still gets its 32-character MD5; at 1048576 the md5 field is empty.
// Names come back without their folder, which is given in dir.
TEST_F(MonitorFilesTest, ListingGivesMd5OnlyBelowOneMebibyte) {
    write_file(root + "/small.log", 1048575);
    write_file(root + "/big.log", 1048576);
    auto request = std::make_shared<QueryDirInfoDetailsReq>();
    request->set_dir(root);
    request->set_pattern(".*\\.log");
    auto response = std::make_shared<QueryDirInfoDetailsRsp>();
    // The reply goes out once through the closure before the handler returns.
    service.on_method_query_dir_info(request, response, error, local_closure(runs));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(error->code(), 0) << error->message();
    EXPECT_EQ(response->dir(), root);
    ASSERT_EQ(response->files_size(), 2);
    for (const monitor::FileDescription& f : response->files()) {
        EXPECT_EQ(f.dir(), root);
        EXPECT_EQ(f.file_type(), 1);
        if (f.file_name() == "small.log") {
            EXPECT_EQ(f.md5(), util::MD5().digest_file(root + "/small.log"));
            EXPECT_EQ(f.md5().size(), 32u);
        } else {
            EXPECT_EQ(f.file_name(), "big.log");
            EXPECT_EQ(f.md5(), "");
            EXPECT_EQ(f.file_size(), 1048576u);
        }
    }
}

// A missing folder is not an error: one reply, code 0, no files.
TEST_F(MonitorFilesTest, MissingDirectoryIsAnEmptyListing) {
    auto request = std::make_shared<QueryDirInfoDetailsReq>();
    request->set_dir(root + "/nothing-here");
    auto response = std::make_shared<QueryDirInfoDetailsRsp>();
    service.on_method_query_dir_info(request, response, error, local_closure(runs));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(error->code(), 0);
    EXPECT_EQ(response->files_size(), 0);
}

// Every refusal gives InvalidParameter and an empty buffer: a path leaving the root by .. or
// through a symlink, any path outside it, and a non-loopback caller unless its channel was
// verified; ::1 counts as loopback.
TEST_F(MonitorFilesTest, PathsOutsideTheRootAndStrangersAreRefused) {
    write_file(scratch.dir() + "/secret.txt", 10);
    ASSERT_EQ(::symlink((scratch.dir() + "/secret.txt").c_str(), (root + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(scratch.dir().c_str(), (root + "/up").c_str()), 0);
    struct Case {
        std::string file;
        std::string ip;
        std::string auth;
        bool verified;
        bool allowed;
    } cases[] = {
        {root + "/../secret.txt", "127.0.0.1", "", false, false},
        {root + "/link.txt", "127.0.0.1", "", false, false},
        {root + "/up/secret.txt", "127.0.0.1", "", false, false},
        {"/etc/passwd", "127.0.0.1", "", false, false},
        {"/etc/passwd", "10.1.2.3", "", true, false},
        {root + "/ok.txt", "10.1.2.3", "", false, false},
        // Authentication data is the caller's own text: it admits nobody.
        {root + "/ok.txt", "10.1.2.3", "x", false, false},
        {root + "/ok.txt", "10.1.2.3", "verified-user", false, false},
        // A channel the service's authentication provider verified.
        {root + "/ok.txt", "10.1.2.3", "", true, true},
        {root + "/ok.txt", "::1", "", false, true},
    };
    // The file the allowed cases download.
    write_file(root + "/ok.txt", 5);
    for (const Case& c : cases) {
        runs = 0;
        error = std::make_shared<Error>();
        auto request = std::make_shared<DownloadFileReq>();
        request->set_file_name(c.file);
        auto response = std::make_shared<DownloadFileRsp>();
        auto last = std::make_shared<bool>(false);
        // Allowed or not, the handler replies once and marks that reply as the last.
        service.on_method_download_file(request, response, error, last,
                                        local_closure(runs, c.ip, c.auth, c.verified));
        EXPECT_EQ(runs, 1) << c.file;
        EXPECT_TRUE(*last) << c.file;
        EXPECT_EQ(error->code(), c.allowed ? 0 : InvalidParameter) << c.file << " " << c.ip;
        if (!c.allowed) {
            EXPECT_EQ(response->buffer(), "") << c.file;
        }
    }
}

// Pieces are 102400 bytes; a file ending on a piece boundary gets an extra empty piece as end mark
// (102400 gives {102400, 0}), a short tail ends it by itself (250000 = 2 * 102400 + 45200), and
// offset 1000 on 1048583 bytes leaves ten full pieces and 23583.
TEST_F(MonitorFilesTest, DownloadsChunksWithOffsetsAndAnEndMark) {
    struct Case {
        size_t size;
        uint64_t offset;
        std::vector<uint64_t> lengths;
    } cases[] = {
        {0, 0, {0}},
        {102400, 0, {102400, 0}},
        {307200, 0, {102400, 102400, 102400, 0}},
        {250000, 0, {102400, 102400, 45200}},
        {1048576 + 7, 1000, {102400, 102400, 102400, 102400, 102400, 102400, 102400, 102400,
                             102400, 102400, 23583}},
    };
    for (const Case& c : cases) {
        const std::string name = root + "/f" + std::to_string(c.size);
        write_file(name, c.size);
        const std::string md5 = util::MD5().digest_file(name);
        auto request = std::make_shared<DownloadFileReq>();
        request->set_file_name(name);
        request->set_md5(md5);
        request->set_offset(c.offset);
        auto response = std::make_shared<DownloadFileRsp>();
        auto last = std::make_shared<bool>(false);
        std::vector<uint64_t> lengths;
        std::string assembled;
        uint64_t expected_offset = c.offset;
        bool ended = false;
        auto closure = std::make_shared<Closure>("rpc.monitor_service", "");
        closure->set_remote_addr("127.0.0.1", 1);
        // Runs once per piece and reads the same response object, refilled each time; its offset
        // is where the next piece starts, and EXPECT_FALSE(ended) catches a piece sent after the
        // one marked last.
        closure->set_done([&] {
            EXPECT_FALSE(ended);
            lengths.push_back(response->buffer_length());
            assembled += response->buffer();
            expected_offset += response->buffer_length();
            EXPECT_EQ(response->offset(), expected_offset);
            EXPECT_EQ(response->file_size(), c.size);
            EXPECT_EQ(response->md5(), md5);
            ended = *last;
        });
        service.on_method_download_file(request, response, error, last, closure);
        // The tests expect every piece, the last included, to be sent before the handler returns.
        EXPECT_EQ(error->code(), 0) << error->message();
        EXPECT_TRUE(ended) << c.size;
        EXPECT_EQ(lengths, c.lengths) << c.size;
        std::ifstream in(name, std::ios::binary);
        std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(assembled == whole.substr(c.offset)) << c.size;
    }
}

// The MD5 check compares text exactly, so the same digest in capitals is refused; each message
// ends with the error code's name.
TEST_F(MonitorFilesTest, DownloadRefusesAMissingFileAndAnotherMd5) {
    write_file(root + "/a.log", 100);
    std::string md5 = util::MD5().digest_file(root + "/a.log");
    // Only the hex letters change, so the digest is the same value in another case.
    for (char& c : md5) c = static_cast<char>(std::toupper(c));
    struct Case {
        std::string file;
        std::string md5;
        std::string message;
    } cases[] = {
        {root + "/missing.log", "", "file is not exist.: kel.error:InvalidParameter"},
        {root + "/a.log", md5, "md5 does not match.: kel.error:InvalidParameter"},
    };
    for (const Case& c : cases) {
        error = std::make_shared<Error>();
        auto request = std::make_shared<DownloadFileReq>();
        request->set_file_name(c.file);
        request->set_md5(c.md5);
        auto last = std::make_shared<bool>(false);
        service.on_method_download_file(request, std::make_shared<DownloadFileRsp>(), error, last,
                                        local_closure(runs));
        EXPECT_EQ(error->code(), InvalidParameter);
        EXPECT_EQ(error->message(), c.message);
    }
}

// Several files are named in one field, separated by |; the archive is written inside the root
// under a name starting with data_.
TEST_F(MonitorFilesTest, CompressesNamedFilesIntoAnArchiveInsideTheRoot) {
    write_file(root + "/one.log", 3000);
    write_file(root + "/two.log", 5000);
    auto request = std::make_shared<CompressFileReq>();
    request->set_file_name(root + "/one.log|" + root + "/two.log");
    request->set_compress_type(kel::rpc::kCompressSnappy);
    auto response = std::make_shared<CompressFileRsp>();
    service.on_method_compress_file(request, response, error, local_closure(runs));
    ASSERT_EQ(error->code(), 0) << error->message();
    EXPECT_EQ(response->file_or_dir(), request->file_name());
    EXPECT_EQ(response->compress_type(), kel::rpc::kCompressSnappy);
    // The reply names the archive as seen from the executable's folder.
    const std::string archive = util::get_current_module_path() + response->file_name();
    char real[PATH_MAX];
    // realpath resolves the name joined to the executable's folder, so the result can be compared
    // with the root.
    ASSERT_NE(::realpath(archive.c_str(), real), nullptr) << archive;
    EXPECT_EQ(std::string(real).rfind(root + "/data_", 0), 0u) << real;
    const std::string listing = kel_test::command_output("unzip -l '" + archive + "'");
    EXPECT_NE(listing.find("one.log"), std::string::npos) << listing;
    EXPECT_NE(listing.find("two.log"), std::string::npos) << listing;
    // unzip -tq tests the stored data of every entry in the archive.
    kel_test::command_output("unzip -tq '" + archive + "'");

    // Two archives in the same millisecond get different names.
    auto again = std::make_shared<CompressFileRsp>();
    service.on_method_compress_file(request, again, error, local_closure(runs));
    auto third = std::make_shared<CompressFileRsp>();
    service.on_method_compress_file(request, third, error, local_closure(runs));
    EXPECT_NE(again->file_name(), third->file_name());
}

// An empty request names neither files nor a folder; the handler still replies once.
TEST_F(MonitorFilesTest, CompressWithoutFileOrDirFails) {
    service.on_method_compress_file(std::make_shared<CompressFileReq>(),
                                    std::make_shared<CompressFileRsp>(), error, local_closure(runs));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(error->code(), InvalidParameter);
    EXPECT_EQ(error->message(), "file_name and dir is invaild.: kel.error:InvalidParameter");
}

// A 300-character pattern and one that is not a valid regular expression are both refused with
// InvalidParameter.
TEST_F(MonitorFilesTest, OverlongOrBrokenPatternsAreRefused) {
    for (const std::string& pattern : {std::string(300, 'a'), std::string("([a")}) {
        error = std::make_shared<Error>();
        auto request = std::make_shared<QueryDirInfoDetailsReq>();
        request->set_dir(root);
        request->set_pattern(pattern);
        service.on_method_query_dir_info(request, std::make_shared<QueryDirInfoDetailsRsp>(), error,
                                         local_closure(runs));
        EXPECT_EQ(error->code(), InvalidParameter) << pattern;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel
