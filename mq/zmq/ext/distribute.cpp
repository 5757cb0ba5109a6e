/*
 * Connects a process to a ZeroMQ message bus. One push socket sends, one or two subscriber sockets
 * receive, and a worker pool runs the user handler. Incoming messages pass through on_asy_message.
 * It drops messages from this bus name or with mode H, and sends mode P to the workers. It
 * delivers mode S replies to a caller waiting in push_message through m_sync_map, and queues the
 * rest. Workers call on_sub_message, which strips the suffix from the topic before calling
 * m_process_handler.
 */
#include "mq/zmq/ext/distribute.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/log/log.h"
#include "core/metrics/prometheus.h"
#include "util/uuid.h"

namespace kel {
namespace mq {

using kel::util::unified_out;

namespace {

// Copies the 16 id bytes into a local array for uuid_to_string. The text is the key of m_sync_map
// for both the waiting sender and the delivery.
std::string uuid_text(const unsigned char* id) {
    unsigned char bytes[16];
    std::memcpy(bytes, id, 16);
    std::string text;
    kel::util::uuid_to_string(bytes, text);
    return text;
}

}  // namespace

// A null name becomes an empty string. The module token starts as the bus name until set_arg or
// update_module_token replaces it.
Distribute::Distribute(const char* name, zmq::context_t* ctx)
    : m_bus_name(name ? name : ""), m_ctx(ctx), m_module_token(m_bus_name) {}

Distribute::~Distribute() {
    // stop first drops the timer, the sockets and the workers; then the map of waiting sync
    // callers is emptied under its lock.
    stop();
    std::lock_guard<std::mutex> lock(m_sync_mutex);
    m_sync_map.clear();
}

void Distribute::stop() {
    // The timer is shut down explicitly before its pointer is dropped.
    if (m_time_check) {
        m_time_check->shutdown();
    }
    m_time_check.reset();
    m_sub.reset();
    m_pri_sub.reset();
    m_push.reset();
    // The last holder of this facade may be a handler on one of the workers.
    ProcessThread::release(std::move(m_process_thread));
}

int Distribute::set_arg(int argc, char** argv) {
    // Reads flags in pairs. "-t", "-o", "-n" and "-s" take the next argument as their value and
    // advance by two. Anything else, or a flag in last place, advances by one. Example: "prog -n 4
    // -x" sets m_thread_num to 4 and ignores "-x". atol gives 0 for non-numeric text.
    int i = 1;
    while (i < argc) {
        const char* arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (has_value && std::strcmp(arg, "-t") == 0) {
            m_check_interval = static_cast<int32_t>(std::atol(argv[i + 1]));
        } else if (has_value && std::strcmp(arg, "-o") == 0) {
            m_timeout = static_cast<int32_t>(std::atol(argv[i + 1]));
        } else if (has_value && std::strcmp(arg, "-n") == 0) {
            m_thread_num = static_cast<int32_t>(std::atol(argv[i + 1]));
        } else if (has_value && std::strcmp(arg, "-s") == 0) {
            m_module_token = argv[i + 1];
        } else {
            ++i;
            continue;
        }
        i += 2;
    }
    return 0;
}

void Distribute::update_module_token(const char* token) {
    if (token != nullptr) {
        m_module_token = token;
    }
}

// Before any subscriber starts: their threads read m_process_thread for
// every message.
void Distribute::make_workers(int threads) {
    // The pool is made once; later calls keep the first pool and its thread count.
    if (m_process_thread) {
        return;
    }
    // A count below 2 keeps the configured m_thread_num, and the pool never gets fewer than one
    // thread.
    if (threads >= 2) {
        m_thread_num = threads;
    }
    m_process_thread = std::make_shared<ProcessThread>(
        [this](const std::string& key, MsgProperty&& prop, const char* body, int len) {
            return on_sub_message(key, std::move(prop), body, len);
        },
        static_cast<unsigned long>(m_thread_num < 1 ? 1 : m_thread_num));
}

// Each part is created only when absent, so a repeated start reuses what exists. The subscriber
// and the timer start at once, and the push socket is handed an empty message through its handler.
// Both sockets are then waited on for wait_s, and -1 is returned if either is not ready.
int Distribute::start(const char* push_ep, const char* sub_ep, int threads, int wait_s) {
    auto on_message = [this](const std::string& key, MsgProperty&& prop, const char* body, int len) {
        return on_asy_message(key, std::move(prop), body, len);
    };
    make_workers(threads);
    if (!m_sub) {
        m_sub = std::make_shared<CProtoSub>(m_ctx, sub_ep);
        m_sub->m_msg_handler = on_message;
        m_sub->start(1, false);
    }
    if (!m_time_check) {
        // The timer fires every m_check_interval; timer_check wakes waiters only after the context
        // is interrupted.
        m_time_check = std::make_shared<CTimeCheck>(m_check_interval, [this] { timer_check(); });
        m_time_check->start(1, true);
    }
    if (!m_push) {
        m_push = std::make_shared<CProtoPush>(m_ctx, push_ep);
        m_push->insert(m_push->m_handle_fn, std::shared_ptr<zmsg_bus>());
    }
    if (!m_sub->wait_for(wait_s)) {
        return -1;
    }
    return m_push->wait_for(wait_s) ? 0 : -1;
}

int Distribute::start(const char* push_ep, const char* pri_ep, const char* sub_ep, int threads,
                      int wait_s) {
    make_workers(threads);
    // A null pri_ep leaves no private subscriber, so subscribe(topic, true) then logs a failure.
    if (pri_ep != nullptr && !m_pri_sub) {
        m_pri_sub = std::make_shared<CProtoSub>(m_ctx, pri_ep);
        m_pri_sub->m_msg_handler = [this](const std::string& key, MsgProperty&& prop,
                                          const char* body, int len) {
            return on_asy_message(key, std::move(prop), body, len);
        };
        m_pri_sub->start(1, false);
    }
    // make_workers has already run, so the threads value passed on is ignored when the pool
    // exists.
    return start(push_ep, sub_ep, threads, wait_s);
}

void Distribute::queue_item(ProcessThread& workers, const std::string& key, MsgProperty&& prop,
                            const char* body, int len) {
    auto item = std::make_shared<ProcessItem>();
    item->topic = key;
    // One worker keeps every order by itself.
    if (workers.size() > 1) {
        // The function pointer is loaded with acquire order; while it is unset, items carry no
        // order key.
        if (order_key_fn order_key = m_order_key.load(std::memory_order_acquire)) {
            item->order_key = order_key(prop, body, len);
        }
    }
    item->property = std::move(prop);
    // The body is copied into the item, so the worker can run after this call returns.
    item->body.append(body, static_cast<size_t>(len));
    workers.queue(std::move(item));
}

int Distribute::on_asy_message(const std::string& key, MsgProperty&& prop, const char* body, int len) {
    // Messages with no sender, or sent under this bus name, are dropped with -1, so a node skips
    // its own broadcasts.
    if (prop.from.empty() || prop.from == m_bus_name) {
        return -1;
    }
    if (prop.mode & kModeH) {
        return -1;
    }
    std::shared_ptr<ProcessThread> workers = m_process_thread;
    // Mode P goes to the workers before any sync lookup; with no pool it falls through.
    if ((prop.mode & kModeP) && workers) {
        queue_item(*workers, key, std::move(prop), body, len);
        return 0;
    }
    if ((prop.mode & kModeS) && prop.has_uuid()) {
        // m_sync_mutex stays held while the waiter's mutex is taken, so push_message cannot erase
        // its record in the middle of the append.
        std::lock_guard<std::mutex> lock(m_sync_mutex);
        auto it = m_sync_map.find(uuid_text(prop.uuid));
        if (it != m_sync_map.end()) {
            SyncData* data = it->second;
            std::lock_guard<std::mutex> data_lock(data->mutex);
            data->buffer.append(body, static_cast<size_t>(len));
            data->cond.notify_one();
            return 0;
        }
    }
    // Unmatched sync replies and plain messages go to the pool; -1 is returned only when no pool
    // exists.
    if (workers) {
        queue_item(*workers, key, std::move(prop), body, len);
        return 0;
    }
    return -1;
}

int Distribute::on_sub_message(const std::string& key, MsgProperty&& prop, const char* body, int len) {
    if (!m_process_handler) {
        return -1;
    }
    std::string topic = key;
    if (!prop.suffix.empty()) {
        // A suffix that does not fit the key leaves the key as it is.
        if (key.size() > prop.suffix.size()) {
            topic = key.substr(0, key.size() - prop.suffix.size() - 1);
        }
    }
    return m_process_handler(topic, std::move(prop), body, len);
}

int Distribute::on_public_message(const std::string& key, MsgProperty&& prop, const char* body,
                                  int len) {
    return on_sub_message(key, std::move(prop), body, len);
}

void Distribute::throw_message(const char*, const char*, const char*) {}

void Distribute::timer_check() {
    // Threads waiting on m_wait_cond are woken only once the global interrupt flag is set.
    if (!g_ctx_interrupted.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_wait_mutex);
    m_wait_cond.notify_all();
}

void Distribute::send_bus(std::shared_ptr<zmsg_bus> msg) {
    // Needs m_push, which start creates; the broadcast methods check it before calling this.
    m_push->insert(m_push->m_handle_fn, std::move(msg));
}

void Distribute::broadcast(const std::string& topic, const std::string& suffix,
                           const std::string& keywords, const char* data, int len, bool verbose) {
    if (!m_push) {
        KEL_LOG_ERROR << "bus push failed, key: " << topic << ", because push is nullptr";
        return;
    }
    auto msg = std::make_shared<zmsg_bus>();
    // The ".suffix" appended here is the part on_sub_message cuts off again.
    msg->set_key(suffix.empty() ? topic : topic + "." + suffix);
    msg->set_uuid(nullptr);
    msg->set_prop("mode", "P");
    msg->set_prop("msgtype", "P");
    msg->set_prop("kw", keywords);
    msg->set_prop("from", m_bus_name);
    msg->set_prop("suffix", suffix);
    msg->set_prop("to", topic);
    msg->set_prop("verbose", verbose ? "1" : "0");
    msg->set_body(data, static_cast<size_t>(len));
    send_bus(std::move(msg));
}

void Distribute::broadcast(const std::string& topic, const char* data, int len, bool pub,
                           const std::string& from) {
    if (!m_push) {
        KEL_LOG_ERROR << "bus push failed, key: " << topic << ", because push is nullptr";
        return;
    }
    auto msg = std::make_shared<zmsg_bus>();
    msg->set_key(topic);
    // Without pub, no mode property is set at all.
    if (pub) {
        msg->set_prop("mode", "P");
    }
    msg->set_prop("msgtype", "J");
    msg->set_prop("from", from.empty() ? m_bus_name : from);
    msg->set_prop("to", topic);
    msg->set_body(data, static_cast<size_t>(len));
    send_bus(std::move(msg));
}

void Distribute::broadcast(const std::string& topic, const char* data, int len,
                           const MsgProperty& prop, const std::string& from) {
    if (!m_push) {
        KEL_LOG_ERROR << "bus push failed, key: " << topic << ", because push is nullptr";
        return;
    }
    auto msg = std::make_shared<zmsg_bus>();
    msg->set_key(topic);
    msg->set_uuid(prop.uuid);
    // Only the S bit carries over. With the requester's uuid, a reply then matches the requester's
    // m_sync_map record in on_asy_message.
    msg->set_prop("mode", (prop.mode & kModeS) ? "S" : "");
    msg->set_prop("msgtype", "J");
    msg->set_prop("from", from.empty() ? m_bus_name : from);
    msg->set_prop("to", topic);
    msg->set_body(data, static_cast<size_t>(len));
    send_bus(std::move(msg));
}

void Distribute::subscribe(const std::string& topic, bool pri) {
    // pri selects the private subscriber, which exists only when start was given pri_ep.
    std::shared_ptr<CProtoSub> sub = pri ? m_pri_sub : m_sub;
    if (!sub) {
        KEL_LOG_ERROR << "subscribe failed, topic: " << topic << ", because sub or pri is nullptr";
        return;
    }
    sub->subscribe(topic);
}

void Distribute::unsubscribe(const std::string& topic, bool pri) {
    std::shared_ptr<CProtoSub> sub = pri ? m_pri_sub : m_sub;
    if (!sub) {
        KEL_LOG_ERROR << "unsubscribe failed, topic: " << topic << ", because sub or pri is nullptr";
        return;
    }
    sub->unsubscribe(topic);
}

int Distribute::push_message(const char* topic, const char* data, int len, unsigned char* uuid,
                             const char* mode, kel::util::Buffer* out, int timeout_ms) {
    if (!m_push) {
        return -1;
    }
    auto msg = std::make_shared<zmsg_bus>();
    if (topic != nullptr) {
        msg->set_key(topic);
    }
    // Mode letters add up: async_message defaults to "A", push_response puts "N" in front, and an
    // out buffer appends "S".
    std::string mode_text = mode ? mode : "";
    if (out != nullptr) {
        mode_text += "S";
        msg->set_uuid(nullptr);
    } else if (uuid != nullptr) {
        msg->set_uuid(uuid);
    }
    if (!mode_text.empty()) {
        msg->set_prop("mode", mode_text);
    }
    // The sender here is m_module_token, while broadcast uses m_bus_name unless given one.
    msg->set_prop("from", m_module_token);
    msg->set_body(data, static_cast<size_t>(len));
    if (out == nullptr) {
        send_bus(std::move(msg));
        return 0;
    }
    const std::string key = uuid_text(msg->uuid(nullptr));
    // record lives on this stack frame. Its address stays in m_sync_map only until the erase
    // below, and that erase takes m_sync_mutex, so it cannot overlap a delivery.
    SyncData record;
    {
        std::lock_guard<std::mutex> lock(m_sync_mutex);
        m_sync_map[key] = &record;
    }
    send_bus(std::move(msg));
    // 2 means no reply came in time, or the timeout was below 1 and no wait happened; 0 means the
    // reply was appended to out.
    int result = 2;
    if (timeout_ms >= 1) {
        std::unique_lock<std::mutex> lock(record.mutex);
        // The predicate covers spurious wakeups and a reply that arrives before the wait begins.
        if (record.cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&record] { return !record.buffer.empty(); })) {
            out->append(record.buffer);
            result = 0;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_sync_mutex);
        m_sync_map.erase(key);
    }
    if (result == 2) {
        throw_message(key.c_str(), data, "TIMEOUT");
    }
    return result;
}

int Distribute::sync_message(const char* topic, const char* data, int len, kel::util::Buffer& out,
                             int timeout_ms) {
    // A timeout of 0 takes m_timeout (set by "-o"); a negative timeout skips the wait and yields
    // 2.
    return push_message(topic, data, len, nullptr, nullptr, &out,
                        timeout_ms == 0 ? m_timeout : timeout_ms);
}

int Distribute::async_message(const char* topic, const char* data, int len, unsigned char* uuid,
                              const char* mode) {
    return push_message(topic, data, len, uuid, mode ? mode : "A", nullptr, 0);
}

int Distribute::push_response(const char* topic, const char* data, int len, unsigned char* uuid,
                              const char* mode) {
    // Example: mode "A" becomes "NA", and a null mode becomes "N".
    const std::string text = std::string("N") + (mode ? mode : "");
    return push_message(topic, data, len, uuid, text.c_str(), nullptr, 0);
}

int Distribute::push_private_message(const char* data, int len, const char* topic) {
    return push_message(topic, data, len, nullptr, "FB", nullptr, 0);
}

int Distribute::push_public_message(const char* data, int len, const char* topic) {
    // Without a topic, the message goes to "topic.public.define".
    return push_message(topic ? topic : "topic.public.define", data, len, nullptr, "FP", nullptr, 0);
}

bool Distribute::blocking_acquisition_token(const char* router_ep, const std::string& request) {
    // A new DEALER socket is made on each call and closed on return.
    zmq::socket_t socket(*m_ctx, ZMQ_DEALER);
    socket.connect(router_ep);
    set_int_option(socket, ZMQ_IMMEDIATE, 1);
    zmq::message_t frame(request.data(), request.size());
    socket.send(frame, zmq::send_flags::none);
    unified_out::debug_out("Wait token...");
    bool result = false;
    // Polls in 1000 ms steps so the interrupt flag is noticed; result turns true once any message
    // is received, whatever its key.
    while (!g_ctx_interrupted.load()) {
        try {
            zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 1000) < 0) {
                // A failed poll becomes zmq::error_t built from errno, so the catch below handles
                // it like socket errors; ETERM ends the loop.
                throw zmq::error_t();
            }
            if (item.revents & ZMQ_POLLIN) {
                zmsg_bus msg(0);
                if (msg.recv(socket, 0)) {
                    result = true;
                    if (msg.key() == "TOKEN_REP" && msg.length() > 0) {
                        unified_out::debug_out("Got token from router!");
                    }
                }
            }
        } catch (const zmq::error_t& e) {
            KEL_LOG_WARN << "dealer::handle err: (" << e.what() << ") code: " << e.num();
            if (e.num() == ETERM) {
                KEL_LOG_ERROR << "dealer::handle ETERM";
                break;
            }
        }
    }
    return result;
}

std::string Distribute::metrics() {
    // The pointer copy keeps the pool alive while it is read; before workers exist the result is
    // an empty string.
    std::shared_ptr<ProcessThread> workers = m_process_thread;
    if (!workers) {
        return std::string();
    }
    kel::rpc::prometheus::MetricFamily family;
    family.name = "rpc_message_queue_task_size";
    family.help = "How many tasks have not been dealt with?";
    family.type = kel::rpc::prometheus::Counter;
    kel::rpc::prometheus::ClientMetric sample;
    sample.labels = {{"service", m_bus_name}, {"queue", "zeromq"}};
    // The sample is the pool's current queue length.
    sample.counter_value = static_cast<double>(workers->queue_size());
    family.metrics.push_back(std::move(sample));
    return kel::rpc::prometheus::serialize(family);
}

}  // namespace mq
}  // namespace kel
