/*
 * Mutes the framework's logging by installing a logger whose log drops every line, and passes null
 * to protobuf's SetLogHandler.
 */
#include "fuzz/fuzz_support.h"

#include <memory>

#include <google/protobuf/stubs/logging.h>

namespace kel {
namespace fuzz {

namespace {

class silent_logger : public kel::util::logger {
public:
    void log(LogLevelType, const std::string&) override {}
};

}  // namespace

void quiet_logs() {
    // A function-local static runs this lambda only on the first call.
    static const bool once = [] {
        kel::util::unified_out::instance()->set(std::make_shared<silent_logger>());
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)once;
}

}  // namespace fuzz
}  // namespace kel
