// A codec library as a service loads it: it exports "generate_codec" and
// takes the codec base classes from the program that loads it. Built a
// second time with KEL_PLUGIN_WITHOUT_CODEC, without that export.

#include <memory>
#include <string>

#include "rpc/codec/common/codec.h"

namespace {

// Frames are the received bytes as the frame's type name; replies are plain
// texts.
class PluginCodec : public kel::rpc::ServiceCodec {
public:
    PluginCodec() {
        b2f = [](const char* data, std::size_t len) {
            auto frame = std::make_shared<kel::rpc::CommMessage>();
            frame->type_name.assign(data, len);
            return frame;
        };
    }

    void get_meta_data(std::shared_ptr<kel::rpc::CommMessage>&& frame, const std::string& service,
                       kel::rpc::MetaData& meta) override {
        meta.set_service_name(service);
        meta.set_method_name(frame->type_name);
    }

    kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message>,
                                        const kel::rpc::MetaData& meta) override {
        kel::util::Buffer out;
        out.append("plugin reply to " + meta.method_name());
        return out;
    }

    kel::util::Buffer generate_error(const kel::rpc::MetaData&, int code, const std::string& text) override {
        kel::util::Buffer out;
        out.append("plugin error " + std::to_string(code) + " " + text);
        return out;
    }
};

}  // namespace

#ifndef KEL_PLUGIN_WITHOUT_CODEC
extern "C" std::shared_ptr<kel::rpc::ServiceCodec> generate_codec() {
    return std::make_shared<PluginCodec>();
}
#else
extern "C" int plugin_version() {
    return 1;
}
#endif
