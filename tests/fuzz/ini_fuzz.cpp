// INI configuration text: loaded from a scratch file (the reader takes file
// names only), then the sections of the configuration read back and the
// whole content written out again.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "core/fs/ini/ini_file.h"
#include "fuzz/fuzz_support.h"
#include "support/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    static const std::string path =
        kel_test::temp_root() + "/kel_ini_fuzz." + std::to_string(getpid()) + ".ini";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    kel::util::ini::IniFile ini;
    ini.load(path);
    for (const char* section : {"", "rpc", "client", "name_service", "auth", "email"}) {
        std::map<std::string, std::string> pairs;
        ini.get_values(section, pairs);
        ini.get_int_value(section, "port", 0);
        ini.get_double_value(section, "rate", 0.0);
    }
    ini.save_as(path);
    std::remove(path.c_str());
    return 0;
}
