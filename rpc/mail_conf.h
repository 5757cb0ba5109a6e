#pragma once

#include <string>

namespace kel {
namespace net {
namespace email {

// Alert mail settings: a plain record read from the "email" section of the
// global configuration and shared (by shared pointer) between the server's
// configuration copies and the crash handler that sends the mail. Filled
// before the server starts; read-only afterwards, so any thread may read it.
struct mail_conf_t {
    std::string from_address;  // sender address, also the SMTP login
    std::string from_passwd;   // plain SMTP password (deciphered when read)
    std::string to_address;    // recipients separated by '|'
    std::string host;          // SMTP server host
    std::string prefix_title;  // prefix of every mail subject
    int port = 0;              // SMTP server port, TLS from the first byte
    bool enabled = false;      // sender, password and recipients all known
};

}  // namespace email
}  // namespace net
}  // namespace kel
