#pragma once

#include <string>

namespace kel {
namespace http {

// One header field as HPACK carries it: name and value, both byte strings.
struct HPackHeader {
    std::string name;
    std::string value;

    HPackHeader() = default;
    explicit HPackHeader(const std::string& n) : name(n) {}
    HPackHeader(const std::string& n, const std::string& v) : name(n), value(v) {}
};

// Hashers and comparers of the lookup maps: names compare without regard to
// ASCII case, values byte for byte.
struct CaseIgnoredHasher {
    size_t operator()(const std::string& name) const noexcept;
};

struct CaseIgnoredEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

struct HeaderHasher {
    size_t operator()(const HPackHeader& h) const noexcept;
};

struct HeaderEqualTo {
    bool operator()(const HPackHeader& a, const HPackHeader& b) const noexcept {
        return CaseIgnoredEqual()(a.name, b.name) && a.value == b.value;
    }
};

}  // namespace http
}  // namespace kel
