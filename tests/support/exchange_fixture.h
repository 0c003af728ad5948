// A library with its port open on a test line, and the virtual register at the far end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "ecrlink/ecrlink.h"
#include "library/library_state.h"
#include "support/sim_device.h"
#include "support/test_line.h"

namespace ecrtest {

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ecr::ResetLibraryState();
        line = TestLine::Open();
        device = std::make_unique<SimDevice>(*line);
        ASSERT_NE(InitFPport(line->PortName().c_str(), 115200), -1);
        device->Start();
    }
    void TearDown() override {
        device->Stop();
        CloseFPport();
    }

    // The record a copy of which outlives the next exchange.
    static CmdResult Copy(const CmdResult* r) { return *r; }

    std::unique_ptr<TestLine> line;
    std::unique_ptr<SimDevice> device;
};

// Wall time of a call, in milliseconds.
template <typename F>
double MillisecondsOf(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace ecrtest
