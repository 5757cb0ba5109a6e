/*
 * Logs a channel in to a MySQL server using a certificate text of the form
 * "user:password:database[:x=charset[:y=charset_name]]". Each verify_credential makes an Attempt
 * and waits for the server's greeting, which the client passes to notify_verify_credential. The
 * two meet through a key made of endpoint, channel number and channel address, in whichever order
 * they arrive; a greeting that comes first is kept for a while in Shared::early. The greeting
 * starts the chain resume, then login, then set_names, while a one-thread timer fails any attempt
 * whose greeting does not arrive in time. finish lets only the first outcome report.
 */
#include "rpc/authenticator/mysql_authenticator.h"

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "core/common/get_exception_value.h"
#include "core/log/log.h"
#include "core/string/string_util.h"
#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "rpc/authenticator/login_call.h"
#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

using mysql::MysqlAuthRequest;
using mysql::MysqlHandshakeResponse;
using mysql::MysqlRequest;
using mysql::MysqlResponse;

namespace {

// The method name passed for every call in the login chain.
constexpr const char* kLoginMethod = "default_method";

// Never destroyed: an authentication still running during exit reads it.
const std::map<std::string, int>& __mysql_get_character_set() {
    static const auto* table = new std::map<std::string, int>{
        {"big5", 1},      {"dec8", 3},     {"cp850", 4},    {"hp8", 5},       {"koi8r", 6},     {"latin1", 7},
        {"latin2", 8},    {"swe7", 10},    {"ascii", 11},   {"ujis", 12},     {"sjis", 13},     {"hebrew", 16},
        {"tis620", 18},   {"euckr", 19},   {"koi8u", 22},   {"gb2312", 24},   {"greek", 25},    {"cp1250", 26},
        {"gbk", 28},      {"latin5", 30},  {"armscii8", 32}, {"utf8", 33},     {"ucs2", 35},     {"cp866", 36},
        {"keybcs2", 37},  {"macce", 38},   {"macroman", 39}, {"cp852", 40},    {"latin7", 41},   {"cp1251", 51},
        {"utf16", 54},    {"utf16le", 56}, {"cp1256", 57},  {"cp1257", 59},   {"utf32", 60},    {"binary", 63},
        {"geostd8", 92},  {"cp932", 95},   {"eucjpms", 97}, {"gb18030", 248}, {"utf8mb4", 255},
    };
    return *table;
}

// Wraps a code and a text as an exception, so local failures go through the same fail path as
// failed calls.
std::exception_ptr auth_error(ErrorCode code, const std::string& text) {
    return std::make_exception_ptr(kel_exception(code, text));
}

}  // namespace

// One attempt: what it reports and to whom. Shared by the pending map, the
// greeting time-out and the login chain; `finished` lets exactly one of them
// report.
struct MysqlAuthenticator::Attempt {
    std::shared_ptr<AuthResult> result;
    // The channel being logged in, as the client named it at the start.
    std::weak_ptr<ClientChannel> channel;
    user_conf conf;
    AuthCallback callback;
    std::string service_name;
    bool close_channel = false;
    // Set by the first finish. Any later finish only returns, and a later fail only logs.
    std::atomic<bool> finished{false};
};

struct MysqlAuthenticator::Shared {
    // A greeting that arrived before its attempt, stored with its arrival time for the staleness
    // check.
    struct Early {
        std::shared_ptr<MysqlHandshakeResponse> greeting;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Attempt>> pending;
    std::map<std::string, Early> early;
};

namespace {

template <typename Attempt>
void finish(const std::shared_ptr<Attempt>& attempt, bool verified) {
    // exchange makes the check and the mark a single step, so a timer and a reply racing on
    // different threads cannot both report.
    if (attempt->finished.exchange(true)) {
        return;
    }
    attempt->result->verified = verified;
    // On success the close action stays as the AuthResult was constructed.
    if (!verified) {
        attempt->result->close_action =
            attempt->close_channel ? AuthResult::kCloseReconnect : AuthResult::kKeepChannel;
    }
    if (attempt->callback) {
        attempt->callback(attempt->result);
    }
}

template <typename Attempt>
void fail(const std::shared_ptr<Attempt>& attempt, const std::exception_ptr& error) {
    int code = 0;
    std::string text;
    try {
        get_exception_value(error, code, text);
    } catch (...) {
        text = "unknown failure";
    }
    kel::util::unified_out::error_out("mysql auth failed. (%s [%d]) (%d %s)",
                                      endpoint_to_string(attempt->result->endpoint).c_str(),
                                      attempt->result->channel_index + 1, code, text.c_str());
    finish(attempt, false);
}

// The reply of a login step, or the failure it stands for.
std::exception_ptr step_failure(kel::Try<MysqlResponse>& reply, const char* step) {
    // Checks in order: a failed call, then a server error packet (whose message becomes the
    // AuthFail text), then anything that is not an OK packet. A null return means the step
    // succeeded.
    if (reply.has_exception()) {
        return reply.exception();
    }
    const MysqlResponse& response = reply.value();
    if (response.is_error_packet()) {
        return auth_error(AuthFail, response.get_error_msg());
    }
    if (!response.is_ok_packet()) {
        // An authentication switch or anything else is no success.
        return auth_error(AuthFail, std::string("unexpected reply to ") + step + " (packet type " +
                                        std::to_string(response.get_packet_type()) + ")");
    }
    return nullptr;
}

template <typename Attempt>
void set_names(const std::shared_ptr<Attempt>& attempt, const Option& option) {
    auto request = std::make_shared<MysqlRequest>();
    // Uses the charset name taken from the certificate's fifth piece.
    request->set_command("SET NAMES " + attempt->conf.charset_name);
    const Endpoint& ep = attempt->result->endpoint;
    // Runs where the reply completes the call.
    login_call<MysqlResponse, MysqlRequest>(attempt->channel, attempt->service_name, kLoginMethod, request, option, ep)
        .then([attempt](kel::Try<MysqlResponse>&& reply) {
            if (std::exception_ptr error = step_failure(reply, "SET NAMES")) {
                fail(attempt, error);
                return;
            }
            kel::util::unified_out::info_out("mysql set_names success. (%s [%d])",
                                             endpoint_to_string(attempt->result->endpoint).c_str(),
                                             attempt->result->channel_index + 1);
            // Only a good reply to SET NAMES makes the attempt verified; a successful login alone
            // does not.
            finish(attempt, true);
        });
}

template <typename Attempt>
void login(const std::shared_ptr<Attempt>& attempt, const MysqlAuthenticator::handshake_ctx_t& context) {
    auto request = std::make_shared<MysqlAuthRequest>();
    request->username = attempt->conf.user;
    request->password = attempt->conf.password;
    request->db = attempt->conf.database;
    request->character_set = attempt->conf.charset;
    request->auth_plugin_data = context.challenge;
    // The sequence id that resume derived from the greeting.
    request->set_seqid(context.seq_id);
    Option option;
    // The channel number again (index + 1). The continuation captures this option and reuses it
    // for SET NAMES.
    option.set_channel_index(attempt->result->channel_index + 1);
    const Endpoint& ep = attempt->result->endpoint;
    // Runs where the reply completes the call.
    login_call<MysqlResponse, MysqlAuthRequest>(attempt->channel, attempt->service_name, kLoginMethod, request, option, ep)
        .then([attempt, option](kel::Try<MysqlResponse>&& reply) {
            if (std::exception_ptr error = step_failure(reply, "the login")) {
                fail(attempt, error);
                return;
            }
            kel::util::unified_out::info_out("mysql login success. (%s [%d])",
                                             endpoint_to_string(attempt->result->endpoint).c_str(),
                                             attempt->result->channel_index + 1);
            // set_names may throw while issuing its call; the attempt then fails instead of never
            // reporting.
            try {
                set_names(attempt, option);
            } catch (...) {
                fail(attempt, std::current_exception());
            }
        });
}

}  // namespace

MysqlAuthenticator::MysqlAuthenticator(const std::string& certificate)
    : Authenticator(kProtocolMysql), m_default_certificate(certificate), m_shared(std::make_shared<Shared>()) {
    m_certificates.max_load_factor(1.0f);
}

MysqlAuthenticator::~MysqlAuthenticator() {
    // The timer is moved out under the lock, then stopped and waited for after the lock is
    // released.
    std::unique_ptr<kel::util::EventPool> timer;
    {
        std::lock_guard<std::mutex> lock(m_timer_mutex);
        timer = std::move(m_timer);
    }
    if (timer) {
        timer->stop();
        timer->wait();
    }
}

void MysqlAuthenticator::set_certificate(const Endpoint& endpoint, const std::string& certificate) {
    m_certificates[endpoint] = certificate;
}

int MysqlAuthenticator::character_set_id(const std::string& name) {
    const auto& table = __mysql_get_character_set();
    auto it = table.find(name);
    // Unknown names give -1, and parse_certificate stores that value as the charset id.
    return it == table.end() ? -1 : it->second;
}

// Fewer than three pieces fail. A fourth piece sets the charset id from the text after its '=',
// and a fifth piece sets the charset name, but only when there are exactly five pieces; the text
// before '=' is never checked. For example, "u:p:db:cs=utf8:n=utf8" gives user u, password p,
// database db, the charset id of utf8 and the name utf8, while "u:p:db:cs" leaves both charset
// fields as they were.
bool MysqlAuthenticator::parse_certificate(const std::string& text, user_conf& conf) {
    const std::vector<std::string> pieces = kel::util::string_util::split(text, ':');
    if (pieces.size() < 3) {
        return false;
    }
    conf.user = pieces[0];
    conf.password = pieces[1];
    conf.database = pieces[2];
    if (pieces.size() >= 4) {
        const std::vector<std::string> charset = kel::util::string_util::split(pieces[3], '=');
        if (charset.size() == 2) {
            conf.charset = character_set_id(charset[1]);
        }
    }
    if (pieces.size() == 5) {
        const std::vector<std::string> names = kel::util::string_util::split(pieces[4], '=');
        if (names.size() == 2) {
            conf.charset_name = names[1];
        }
    }
    return true;
}

std::string MysqlAuthenticator::key_of(const Endpoint& endpoint, int channel_number,
                                       const std::weak_ptr<ClientChannel>& channel) {
    // For example, the endpoint's text, then channel number 2, then "@" and the channel object's
    // address if the channel still exists. A greeting and an attempt match only if both see the
    // same channel.
    std::string key = endpoint_to_string(endpoint) + std::to_string(channel_number);
    if (std::shared_ptr<ClientChannel> named = channel.lock()) {
        key += "@" + std::to_string(reinterpret_cast<uintptr_t>(named.get()));
    }
    return key;
}

void MysqlAuthenticator::verify_credential(const Endpoint& endpoint, int channel_number) {
    std::string certificate;
    auto own = m_certificates.find(endpoint);
    if (own != m_certificates.end()) {
        certificate = own->second;
    }
    // An empty per-endpoint certificate falls back to the default one, the same as a missing
    // entry.
    if (certificate.empty()) {
        certificate = m_default_certificate;
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->result = std::make_shared<AuthResult>();
    attempt->result->endpoint.CopyFrom(endpoint);
    attempt->result->channel_index = channel_number - 1;
    attempt->channel = LoginCallScope::channel();
    attempt->result->channel = attempt->channel;
    attempt->callback = m_auth_cb;
    attempt->service_name = m_service_name;
    attempt->close_channel = m_close_channel;
    if (!parse_certificate(certificate, attempt->conf)) {
        // The certificate holds a password: only its shape is logged.
        kel::util::unified_out::error_out(
            "mysql parse_certificate failed: the certificate of %s has fewer than 3 ':'-separated pieces",
            endpoint_to_string(endpoint).c_str());
        // Reports at once. With close_channel set, the result asks for the channel to be closed
        // and reconnected.
        finish(attempt, false);
        return;
    }
    const std::string key = key_of(endpoint, channel_number, attempt->channel);
    std::shared_ptr<MysqlHandshakeResponse> early;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // A kept greeting is used only if it is no older than the greeting time-out. The entry is
        // erased either way, and after a stale one the attempt waits for a new greeting.
        auto it = m_shared->early.find(key);
        if (it != m_shared->early.end()) {
            const auto age = std::chrono::steady_clock::now() - it->second.at;
            if (age <= std::chrono::milliseconds(m_greeting_timeout_ms)) {
                early = std::move(it->second.greeting);
            }
            m_shared->early.erase(it);
        }
        if (!early) {
            // Replaces any attempt already waiting under the same key.
            m_shared->pending[key] = attempt;
        }
    }
    // resume and the timer set-up run outside the lock.
    if (early) {
        resume(attempt, early);
        return;
    }
    arm_greeting_timeout(key, attempt);
}

void MysqlAuthenticator::arm_greeting_timeout(const std::string& key, const std::shared_ptr<Attempt>& attempt) {
    // A time-out of zero or less means the attempt waits for its greeting without any limit.
    if (m_greeting_timeout_ms <= 0) {
        return;
    }
    kel::util::EventLoop* loop = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_timer_mutex);
        if (!m_timer) {
            // Created on first use with one loop thread, which all later time-outs share.
            m_timer = std::make_unique<kel::util::EventPool>(1);
            m_timer->start();
        }
        loop = m_timer->next();
    }
    if (loop == nullptr) {
        // With no loop available, the attempt waits without a time-out.
        return;
    }
    const int ms = m_greeting_timeout_ms;
    // The weak pointers make the timer do nothing if it fires after the authenticator's shared
    // state or the attempt is gone.
    std::weak_ptr<Shared> weak_shared = m_shared;
    std::weak_ptr<Attempt> weak_attempt = attempt;
    // Runs on the timer's loop thread.
    loop->schedule_after(std::chrono::milliseconds(ms), [weak_shared, weak_attempt, key, ms]() {
        std::shared_ptr<Shared> shared = weak_shared.lock();
        std::shared_ptr<Attempt> waiting = weak_attempt.lock();
        if (!shared || !waiting) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            auto it = shared->pending.find(key);
            // The entry must still be this attempt. If a greeting has already taken it, or a later
            // attempt has replaced it, the timer does nothing.
            if (it == shared->pending.end() || it->second != waiting) {
                return;
            }
            shared->pending.erase(it);
        }
        fail(waiting, auth_error(Timeout, "no greeting from the server within " + std::to_string(ms) + " ms"));
    });
}

void MysqlAuthenticator::notify_verify_credential(const Endpoint& endpoint, int channel_number,
                                                  std::shared_ptr<CommMessage> message) {
    // The client names the channel that received the greeting.
    const std::string key = key_of(endpoint, channel_number, LoginCallScope::channel());
    // Any other message type is ignored with a warning.
    auto greeting = std::dynamic_pointer_cast<MysqlHandshakeResponse>(message);
    if (!greeting) {
        kel::util::unified_out::warning_out("notify_verify_credential: %s is no greeting", key.c_str());
        return;
    }
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        auto it = m_shared->pending.find(key);
        if (it == m_shared->pending.end()) {
            // Kept for an attempt that starts later; one per channel, and
            // stale ones go.
            const auto now = std::chrono::steady_clock::now();
            // Before storing this greeting, every kept greeting older than the time-out is purged.
            // Assigning by key keeps at most one greeting per key, the newest.
            for (auto e = m_shared->early.begin(); e != m_shared->early.end();) {
                if (now - e->second.at > std::chrono::milliseconds(m_greeting_timeout_ms)) {
                    e = m_shared->early.erase(e);
                } else {
                    ++e;
                }
            }
            m_shared->early[key] = Shared::Early{std::move(greeting), now};
        } else {
            attempt = std::move(it->second);
            m_shared->pending.erase(it);
        }
    }
    if (!attempt) {
        kel::util::unified_out::warning_out("notify_verify_credential: %s not find, the greeting is kept",
                                            key.c_str());
        return;
    }
    // Resumed outside the lock, on the thread that delivered the greeting.
    resume(attempt, greeting);
}

void MysqlAuthenticator::resume(const std::shared_ptr<Attempt>& attempt,
                                const std::shared_ptr<MysqlHandshakeResponse>& greeting) {
    // A greeting that refuses the host fails the attempt with HostDisallowed.
    if (greeting->disallowed) {
        fail(attempt, auth_error(HostDisallowed, "host_disallowed:" + greeting->get_error_msg()));
        return;
    }
    const Endpoint& ep = attempt->result->endpoint;
    kel::util::unified_out::debug_out("ep:%d", static_cast<int>(ep.communication_type()));
    handshake_ctx_t context;
    // The challenge joins the greeting's two plugin-data parts of 8 and 12 bytes, 20 bytes in all.
    context.challenge.assign(reinterpret_cast<const char*>(greeting->auth_plugin_data_part_1), 8);
    context.challenge.append(reinterpret_cast<const char*>(greeting->auth_plugin_data_part_2), 12);
    // Over TLS the SSL request already used the next sequence id.
    const int step = ep.communication_type() == kCommunicationSsl ? 2 : 1;
    // For example, greeting seqid 0 gives 1, or 2 over TLS. The uint8_t cast wraps 255 + 1 to 0.
    context.seq_id = static_cast<uint8_t>(greeting->get_seqid() + step);
    // A throw while issuing the login call fails the attempt.
    try {
        login(attempt, context);
    } catch (...) {
        fail(attempt, std::current_exception());
    }
}

}  // namespace rpc
}  // namespace kel
