// YAML documents (the password file, static endpoint lists): parsed into a
// node tree, then written out again.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/fs/yaml/parser.h"
#include "core/fs/yaml/serializer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    kel::util::Yaml::Node root;
    try {
        kel::util::Yaml::Parse(root, reinterpret_cast<const char*>(data), size);
        std::string text;
        kel::util::Yaml::Serialize(root, text);
    } catch (const std::runtime_error&) {  // every parse error derives from it
    }
    return 0;
}
