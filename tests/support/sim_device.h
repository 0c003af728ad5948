// The virtual register as the device at the far end of a test line, on a thread of its
// own: it reads what the host writes, feeds it to the register and writes each piece
// of the answer after its delay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/virtual_register.h"
#include "support/test_line.h"

namespace ecrtest {

class SimDevice {
public:
    explicit SimDevice(TestLine& line) : line_(line) {}
    ~SimDevice() { Stop(); }
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    void Start();
    void Stop();

    // Changes the register between exchanges.
    void Configure(const std::function<void(ecrsim::VirtualRegister&)>& change);
    void Answer(ecrsim::VirtualRegister::Responder responder);
    void AddFault(ecrsim::Fault fault);

    std::vector<ecrsim::Request> Requests();

private:
    void Serve();
    bool Play(const std::vector<ecrsim::Piece>& pieces);

    TestLine& line_;
    ecrsim::VirtualRegister register_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ecrtest
