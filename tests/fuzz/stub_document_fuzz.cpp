// A bus body handed to the JSON-over-bus service stub: GBK text that should
// be one JSON document. Whatever the bytes, the stub answers with a result
// code and never crashes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto stub = std::make_shared<kel::rpc::compat::ServiceStub>(std::make_shared<FuzzService>());
    kel::mq::MsgProperty prop;
    prop.from = "fuzz.peer";
    stub->handle_asyn_message("fuzz.svc", std::move(prop), reinterpret_cast<const char*>(data),
                              static_cast<int>(size));
    return 0;
}
