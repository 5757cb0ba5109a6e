#pragma once

#include <string>
#include <vector>

namespace kel::util::ini {

// One key=value entry with the comment text that travels with it.
struct IniItem {
    std::string key;
    std::string value;
    std::string comment;
};

// A named section: the comment kept for its header line and its items in file
// order (keys need not be unique; lookups take the first).
struct IniSection {
    std::string name;
    std::string comment;
    std::vector<IniItem> items;
};

}  // namespace kel::util::ini
