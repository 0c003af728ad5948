/*
 * Runs a virtual register on its own thread at the far end of a test line. Bytes read from the
 * line go to the register, and the pieces it returns are written back after their delays. One
 * mutex guards the register and the stop flag, so a test can change behaviour or fetch requests
 * while the thread runs.
 */
#include "support/sim_device.h"

namespace ecrtest {

void SimDevice::Start() {
    // Cleared before the thread starts, or a restart after Stop would end Serve at its first
    // check. A second Start needs a Stop first: assigning over a joinable std::thread terminates
    // the program.
    stopping_ = false;
    thread_ = std::thread([this] { Serve(); });
}

void SimDevice::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SimDevice::Configure(const std::function<void(ecrsim::VirtualRegister&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(register_);
}

void SimDevice::Answer(ecrsim::VirtualRegister::Responder responder) {
    Configure([&](ecrsim::VirtualRegister& r) { r.SetResponder(std::move(responder)); });
}

void SimDevice::AddFault(ecrsim::Fault fault) {
    Configure([&](ecrsim::VirtualRegister& r) { r.AddFault(std::move(fault)); });
}

std::vector<ecrsim::Request> SimDevice::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return register_.Requests();
}

void SimDevice::Serve() {
    std::uint8_t buffer[512];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        const int got = line_.Read(buffer, sizeof buffer, 10);
        if (got < 0) return;
        if (got == 0) continue;
        std::vector<ecrsim::Piece> pieces;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pieces = register_.Feed(buffer, static_cast<std::size_t>(got));
        }
        if (!Play(pieces)) return;
    }
}

// Waits out each piece's delay, waking early only to stop.
bool SimDevice::Play(const std::vector<ecrsim::Piece>& pieces) {
    for (const ecrsim::Piece& piece : pieces) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait releases the mutex, so Configure and Requests can run during a long delay.
        if (wake_.wait_for(lock, piece.delay, [this] { return stopping_; })) return false;
        lock.unlock();
        if (!piece.bytes.empty()) line_.Write(piece.bytes.data(), piece.bytes.size());
    }
    return true;
}

}  // namespace ecrtest
