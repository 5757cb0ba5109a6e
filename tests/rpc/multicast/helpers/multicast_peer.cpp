// One member of a multicast group for the multicast tests: sends topic
// messages to the group and prints the ones it receives, then exits.
//
//   kel_multicast_peer NAME GROUP PORT IFACE SUBSCRIBED SENT ROUNDS
//
// SUBSCRIBED and SENT are comma-separated topic lists ("-" for none), IFACE
// is "-" for every interface. Each received message is printed as
// "recv <topic> <suffix> <keywords> <payload>"; the payload of a sent
// message is "<NAME>:<topic>:<round>".

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "net/base/service_pump.h"
#include "rpc/multicast/multicast.h"

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    if (text == "-") {
        return out;
    }
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        out.push_back(item);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: kel_multicast_peer NAME GROUP PORT IFACE SUBSCRIBED SENT ROUNDS\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string group = argv[2];
    const auto port = static_cast<unsigned short>(std::stoi(argv[3]));
    const std::string iface = std::string(argv[4]) == "-" ? std::string() : argv[4];
    const std::vector<std::string> subscribed = split(argv[5]);
    const std::vector<std::string> sent = split(argv[6]);
    const int rounds = std::stoi(argv[7]);

    std::mutex mutex;
    std::vector<std::string> received;
    auto pump = std::make_shared<kel::net::service_pump>(2, true);
    {
        kel::rpc::Multicast multicast(pump);
        if (!multicast.init_sender(group, port) || !multicast.init_receiver(group, port, iface)) {
            return 3;
        }
        multicast.register_cb([&](const std::string& topic, const std::string& suffix, const std::string& keywords,
                                  const char* data, unsigned len) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back("recv " + topic + " " + suffix + " " + keywords + " " + std::string(data, len));
            return 0;
        });
        for (const auto& topic : subscribed) {
            multicast.subscribe(topic);
        }
        try {
            // The server's order: join, then start the pump.
            multicast.join_group();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "join failed: %s\n", e.what());
            return 4;
        }
        if (!pump->start()) {
            return 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (int round = 0; round < rounds; ++round) {
            for (const auto& topic : sent) {
                const std::string payload = name + ":" + topic + ":" + std::to_string(round);
                if (!multicast.multicast_packet(topic, "sfx", "kw", payload.data(), payload.size())) {
                    std::fprintf(stderr, "send failed\n");
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        pump->stop();
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& line : received) {
        std::printf("%s\n", line.c_str());
    }
    std::printf("done %s\n", name.c_str());
    return 0;
}
