#include "worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "calls.h"
#include "platform.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

// The pauses between attempts to open a port that does not open: 1 s, 2 s, 4 s ... 30 s.
constexpr std::chrono::seconds FirstOpenPause = 1s;
constexpr std::chrono::seconds LongestOpenPause = 30s;
// A register that is silent costs the library its whole wait (5 s) before NoAnswer; a
// NoAnswer much sooner is the line itself failing: a hung-up terminal, a closed peer.
constexpr auto LineFailedWithin = 1s;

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

// Opens the port, retrying with a growing pause while the parent is there. False when
// stdin closed.
bool OpenWhenPossible(const std::string& port, std::int32_t baud) {
    for (std::chrono::seconds pause = FirstOpenPause; !OpenPort(port, baud);
         pause = std::min(pause * 2, LongestOpenPause)) {
        Say({{"event", "offline"}});
        std::fprintf(stderr, "ecrlinkd: port %s does not open; trying again in %lld s\n", port.c_str(),
                     static_cast<long long>(pause.count()));
        if (InputClosedWithin(pause)) return false;
    }
    return true;
}

// The port is gone, or its line failed under the call: the register can only come back
// through a new open. A silent register is neither: the repeats are for it.
bool LineLost(const std::string& port, const json& record, std::chrono::steady_clock::duration took) {
    return OutcomeOf(record) == "no-answer" && (took < LineFailedWithin || PortGone(port));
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
            const auto began = std::chrono::steady_clock::now();
            json record = op == "repeat" ? RepeatLast()
                          : op == "call" ? RunCall(request.value("name", ""), request.value("args", json::array()))
                                         : json{{"refused", "unknown request"}};
            if (LineLost(port, record, std::chrono::steady_clock::now() - began)) {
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
