/*
 * Builds each server session and manager by passing its communication type (TCP, TLS or
 * Unix-domain), and the TLS context for the TLS kinds, to its base. It also removes a stale Unix
 * socket file before a listener binds, and it reaches the packer pair of the three default-frame
 * session kinds. The packer helpers work on a plain rpc_server_session pointer and downcast it
 * through with_default_frame_session. That helper recognizes only session_base, session_ssl and
 * session_unix, so WebSocket sessions and null get no packer access.
 */
#include "rpc/transports/tcp/rpc_server_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log/log.h"
#include "net/base/address.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace server {

bool remove_stale_unix_socket(const std::string& path) {
    // A path starting with a NUL byte names a Linux abstract socket with no file on disk, so it is
    // left alone, as is an empty path.
    if (path.empty() || path[0] == '\0') {
        return false;
    }
    struct stat st {};
    // lstat rather than stat examines a symlink itself without following it, so only a real socket
    // file goes on to the probe.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    sockaddr_un addr{};
    // The path needs at least one spare byte of the zeroed sun_path as its terminating NUL; a
    // longer path cannot be probed and is kept.
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // errno is saved here because close may overwrite it.
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    // A successful connect means a listener still owns the file. Any error other than ECONNREFUSED
    // (no permission, for example) proves nothing, so only a refused connect marks the file as
    // stale.
    if (rc == 0 || err != ECONNREFUSED) {
        return false;
    }
    // An unlink failure is logged and reported as false.
    if (::unlink(path.c_str()) != 0) {
        kel::util::unified_out::warning_out("cannot remove stale unix socket %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    kel::util::unified_out::info_out("removed stale unix socket %s", path.c_str());
    return true;
}

// ---- sessions --------------------------------------------------------------

session_base::session_base(i_service_base<session_base>& owner) : session_impl(owner, kel::rpc::kCommunicationTcp) {}
session_base::~session_base() = default;

session_ssl::session_ssl(i_service_base<session_ssl>& owner, asio::ssl::context& context)
    : session_impl(owner, kel::rpc::kCommunicationSsl, context) {}
session_ssl::~session_ssl() = default;

session_unix::session_unix(i_service_base<session_unix>& owner) : session_impl(owner, kel::rpc::kCommunicationUds) {}
session_unix::~session_unix() = default;

session_ws::session_ws(i_service_base<session_ws>& owner) : session_ws_base(owner, kel::rpc::kCommunicationTcp) {}
session_ws::~session_ws() = default;

session_ws_ssl::session_ws_ssl(i_service_base<session_ws_ssl>& owner, asio::ssl::context& context)
    : session_ws_base(owner, kel::rpc::kCommunicationSsl, context) {}
session_ws_ssl::~session_ws_ssl() = default;

// ---- managers --------------------------------------------------------------

session_manager::session_manager(std::shared_ptr<kel::net::service_pump> pump)
    : tcp_manager_base<session_base>(std::move(pump)) {}
session_manager::~session_manager() = default;

session_ssl_manager::session_ssl_manager(std::shared_ptr<kel::net::service_pump> pump,
                                         asio::ssl::context_base::method method)
    : ssl_manager_base<session_ssl>(std::move(pump), method) {}
session_ssl_manager::~session_ssl_manager() = default;

session_ws_manager::session_ws_manager(std::shared_ptr<kel::net::service_pump> pump)
    : tcp_manager_base<session_ws>(std::move(pump)) {}
session_ws_manager::~session_ws_manager() = default;

session_ws_ssl_manager::session_ws_ssl_manager(std::shared_ptr<kel::net::service_pump> pump,
                                               asio::ssl::context_base::method method)
    : ssl_manager_base<session_ws_ssl>(std::move(pump), method) {}
session_ws_ssl_manager::~session_ws_ssl_manager() = default;

session_unix_manager::session_unix_manager(std::shared_ptr<kel::net::service_pump> pump)
    : session_manager_base(std::move(pump)) {}
session_unix_manager::~session_unix_manager() = default;

// ---- packer pair -----------------------------------------------------------

namespace {

// Calls f with the session downcast to its concrete type, trying session_base, session_ssl and
// session_unix in that order; the generic lambda is instantiated once per type. Null and WebSocket
// sessions match none of them and give false without calling f.
template <typename F>
bool with_default_frame_session(kel::rpc::rpc_server_session* session, F&& f) {
    if (session == nullptr) {
        return false;
    }
    if (auto* s = dynamic_cast<session_base*>(session)) {
        f(*s);
        return true;
    }
    if (auto* s = dynamic_cast<session_ssl*>(session)) {
        f(*s);
        return true;
    }
    if (auto* s = dynamic_cast<session_unix*>(session)) {
        f(*s);
        return true;
    }
    return false;
}

}  // namespace

string_unpacker_ptr get_unpacker(kel::rpc::rpc_server_session* session) {
    string_unpacker_ptr unpacker;
    // The unpacker stays null when the session matches no default-frame kind.
    with_default_frame_session(session, [&](auto& s) { unpacker = s.get_unpacker(); });
    return unpacker;
}

bool set_packer_pair(kel::rpc::rpc_server_session* session, string_packer_ptr packer,
                     string_unpacker_ptr unpacker) {
    // Both parts are set on the same downcast session, the packer first and then the unpacker.
    return with_default_frame_session(session, [&](auto& s) {
        s.set_packer(std::move(packer));
        s.set_unpacker(std::move(unpacker));
    });
}

void set_unpacker_max_length(kel::rpc::rpc_server_session* session, std::size_t max_length) {
    // Does nothing for null, WebSocket and other sessions, whose get_unpacker result is null.
    if (auto unpacker = get_unpacker(session)) {
        unpacker->set_packet_max_length(max_length);
    }
}

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
