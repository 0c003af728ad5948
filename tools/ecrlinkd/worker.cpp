#include "worker.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "calls.h"
#include "platform.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

constexpr auto OpenRetry = 2s;

void Say(const json& message) {
    std::cout << message.dump() << '\n' << std::flush;
}

// The library takes a bare name as one under /dev/.
std::filesystem::path DevicePath(const std::string& port) {
    return port.rfind('/', 0) == 0 ? std::filesystem::path(port) : std::filesystem::path("/dev") / port;
}

bool PortGone(const std::string& port) {
    std::error_code ec;
    return !std::filesystem::exists(DevicePath(port), ec);
}

// Opens the port, retrying while the parent is there. False when stdin closed.
bool OpenWhenPossible(const std::string& port, std::int32_t baud) {
    while (!OpenPort(port, baud)) {
        Say({{"event", "offline"}});
        if (InputClosedWithin(OpenRetry)) return false;
    }
    return true;
}

}  // namespace

int RunWorker(const std::string& port, std::int32_t baud) {
    for (;;) {
        if (!OpenWhenPossible(port, baud)) return 0;
        // A fresh process starts its sequence values afresh: a read that becomes the
        // register's last request keeps the first real call from looking like a repeat.
        Say({{"event", "ready"}, {"record", RunCall("GetDateTime", json::array({"0"}))}});
        std::string line;
        bool portLost = false;
        while (std::getline(std::cin, line)) {
            const json request = json::parse(line, nullptr, false);
            const std::string op = request.is_object() ? request.value("op", "") : "";
            if (portLost) {
                // The parent has seen the port go and asks us to wait for it again.
                if (op == "reopen") break;
                Say({{"record", {{"refused", "the port is gone"}}}});
                continue;
            }
            json record = op == "repeat" ? RepeatLast()
                          : op == "call" ? RunCall(request.value("name", ""), request.value("args", json::array()))
                                         : json{{"refused", "unknown request"}};
            if (OutcomeOf(record) == "no-answer" && PortGone(port)) {
                record["port_gone"] = true;  // a repeat could not reach the register either
                portLost = true;
            }
            Say({{"record", record}});
        }
        ClosePort();
        if (!portLost) return 0;
    }
}

}  // namespace ecrlinkd
