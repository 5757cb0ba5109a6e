// A bus body handed to the JSON-over-bus service stub: GBK text that should
// be one JSON document. Whatever the bytes, the stub answers with a result
// code and never crashes, and the bus's order key of the body names exactly
// the replies that the stub reads as replies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/string/string_util.h"
#include "rpc/compat/message_format.h"
#include "rpc/compat/service_stub.h"

namespace {

class FuzzService : public kel::rpc::ServiceBaseEx {
public:
    FuzzService() {
        set_service_name("fuzz.svc", "");
        register_cb_json("echo", &FuzzService::on_echo, this);
    }
    void on_echo(std::shared_ptr<nlohmann::json> req, std::shared_ptr<nlohmann::json> rsp,
                 std::shared_ptr<nlohmann::json>, std::shared_ptr<kel::rpc::Closure> closure) {
        *rsp = *req;
        closure->run();
    }
};

// The order key the stub's classification calls for.
std::string expected_order_key(const std::string& body) {
    using kel::rpc::compat::DocumentKind;
    const std::string text = kel::util::string_util::gbk_to_utf8(body);
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        return std::string();
    }
    const DocumentKind kind = kel::rpc::compat::classify_document(doc);
    if (kind != DocumentKind::kResult && kind != DocumentKind::kError) {
        return std::string();
    }
    return std::string("fuzz.peer") + '\0' + kel::rpc::compat::string_member(doc, "id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto stub = std::make_shared<kel::rpc::compat::ServiceStub>(std::make_shared<FuzzService>());
    const char* body = reinterpret_cast<const char*>(data);
    kel::mq::MsgProperty prop;
    prop.from = "fuzz.peer";
    const std::string key =
        kel::rpc::compat::ServiceStub::reply_order_key(prop, body, static_cast<int>(size));
    if (key != expected_order_key(std::string(body, size))) {
        std::abort();
    }
    stub->handle_asyn_message("fuzz.svc", std::move(prop), body, static_cast<int>(size));
    return 0;
}
