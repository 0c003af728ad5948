// Exchanges through the library against a device that answers at once or at a line
// rate, timed by the wall clock and by the process's CPU time.
//
//   exchange_bench rate PORT COUNT [--handshake]   COUNT exchanges back to back
//   exchange_bench times PORT COUNT BAUD           each exchange's time, at BAUD
//   exchange_bench wait PORT [--handshake]         one exchange, however long
//   exchange_bench idle PORT SECONDS [--handshake] no exchange: the port open, asleep
//
// Prints key=value pairs on one line; `times` prints each exchange's microseconds.
// With --handshake the program prints "ready" before the measured part and waits for
// a line on its input, and waits for another after the result: whoever runs it can
// read the CPU time of this process (and of Wine's server) from outside at exactly
// those points. Under Wine, GetProcessTimes counts in steps of 10 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "ecrlink/ecrlink.h"

namespace {

constexpr int32_t Command = 0x28;
constexpr const char* Data = "1;";
constexpr int WarmUp = 20;

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool Handshake = false;

void AwaitGo(const char* say) {
    if (!Handshake) return;
    if (say != nullptr) std::printf("%s\n", say);
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) std::exit(1);
}

// An exchange that ended without an answer or with a wrong one.
bool Failed(const CmdResult* r) { return (r->Status & ECR_LINK_FLAGS) != 0; }

int Rate(int count) {
    int failures = 0;
    for (int i = 0; i < WarmUp; ++i) failures += Failed(SendCmdAll(Command, Data)) ? 1 : 0;
    AwaitGo("ready");
    const double wall0 = WallSeconds();
    const CpuTimes cpu0 = ProcessCpu();
    for (int i = 0; i < count; ++i) failures += Failed(SendCmdAll(Command, Data)) ? 1 : 0;
    const double wall = WallSeconds() - wall0;
    const CpuTimes cpu = ProcessCpu();
    const double user = cpu.User - cpu0.User, system = cpu.System - cpu0.System;
    std::printf("exchanges=%d seconds=%.6f per_second=%.1f cpu_us=%.3f user_us=%.3f sys_us=%.3f failures=%d\n",
                count, wall, count / wall, (user + system) / count * 1e6, user / count * 1e6,
                system / count * 1e6, failures);
    AwaitGo(nullptr);
    return failures == 0 ? 0 : 1;
}

int Times(int count) {
    std::vector<double> us;
    int failures = 0;
    failures += Failed(SendCmdAll(Command, Data)) ? 1 : 0;  // the first one opens the way
    for (int i = 0; i < count; ++i) {
        const double t0 = WallSeconds();
        failures += Failed(SendCmdAll(Command, Data)) ? 1 : 0;
        us.push_back((WallSeconds() - t0) * 1e6);
    }
    std::printf("exchanges=%d failures=%d us=", count, failures);
    for (std::size_t i = 0; i < us.size(); ++i) std::printf("%s%.1f", i == 0 ? "" : ",", us[i]);
    std::printf("\n");
    return failures == 0 ? 0 : 1;
}

int Wait() {
    AwaitGo("ready");
    const double wall0 = WallSeconds();
    const CpuTimes cpu0 = ProcessCpu();
    const CmdResult* r = SendCmdAll(Command, Data);
    const double wall = WallSeconds() - wall0;
    const CpuTimes cpu1 = ProcessCpu();
    const double cpu = cpu1.User - cpu0.User + cpu1.System - cpu0.System;
    std::printf("seconds=%.3f cpu_us=%.1f status=0x%08X fields=%d\n", wall, cpu * 1e6,
                static_cast<unsigned>(r->Status), static_cast<int>(r->FieldCount));
    AwaitGo(nullptr);
    return 0;
}

// What a program with the port open costs, and costs Wine, while it does nothing.
int Idle(int seconds) {
    AwaitGo("ready");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("seconds=%d\n", seconds);
    AwaitGo(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s rate|times|wait|idle PORT [COUNT|SECONDS] [BAUD] [--handshake]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<std::string> positional;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--handshake") == 0) {
            Handshake = true;
        } else {
            positional.push_back(argv[i]);
        }
    }
    const int count = positional.empty() ? 1 : std::atoi(positional[0].c_str());
    const int baud = positional.size() < 2 ? 115200 : std::atoi(positional[1].c_str());
    if (InitFPport(argv[2], baud) == -1) {
        std::fprintf(stderr, "cannot open %s\n", argv[2]);
        return 1;
    }
    int result = 2;
    if (mode == "rate") result = Rate(count);
    if (mode == "times") result = Times(count);
    if (mode == "wait") result = Wait();
    if (mode == "idle") result = Idle(count);
    CloseFPport();
    return result;
}
