#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/buffer/buffer.h"
#include "mq/zmq/ext/proto.h"

namespace kel {
namespace mq {

// One received message queued to the bus facade's workers.
struct ProcessItem {
    std::string topic;
    MsgProperty property;
    kel::util::Buffer body;
};

// The bus facade's worker pool: each task hands one item to the registered
// handler on a worker thread (concurrently when there are several workers).
class ProcessThread : public CProtoThread<std::shared_ptr<ProcessItem>> {
public:
    using item_handler_t = std::function<int(const std::string&, MsgProperty&&, const char*, int)>;

    ProcessThread(item_handler_t handler, unsigned long threads)
        : CProtoThread<std::shared_ptr<ProcessItem>>(threads), m_item_handler(std::move(handler)) {}
    ~ProcessThread() override { wait(); }

    void handle(std::shared_ptr<ProcessItem> item) override {
        if (m_item_handler) {
            m_item_handler(item->topic, std::move(item->property), item->body.read_addr(),
                           static_cast<int>(item->body.readable_size()));
        }
    }

private:
    item_handler_t m_item_handler;
};

}  // namespace mq
}  // namespace kel
