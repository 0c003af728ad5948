// A serial line for tests: the end the library opens by name, and the device end that
// the test holds. Natively a fresh pseudo-terminal; under Wine a pair of COM ports
// bridged to each other (ECR_TEST_PORT for the library, ECR_TEST_DEVICE for the test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/link_state.h"

namespace ecrtest {

class TestLine {
public:
    static std::unique_ptr<TestLine> Open();
    virtual ~TestLine() = default;

    // The name to pass to InitFPport.
    virtual const std::string& PortName() const = 0;

    // The device end.
    virtual bool Write(const std::uint8_t* bytes, std::size_t count) = 0;
    // Waits up to timeoutMs for bytes; returns the count read, 0 after the time-out,
    // -1 when the line has failed.
    virtual int Read(std::uint8_t* bytes, std::size_t max, int timeoutMs) = 0;
    // Throws away what the device end has not read yet.
    virtual void Discard() = 0;
    // Ends the device end for good, as when the cable is pulled.
    virtual void HangUp() = 0;

    bool Write(const std::string& bytes) {
        return Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
};

// How the library reaches the test line: "pty" (or the COM pair under Wine), "socket"
// (raw TCP) or "rfc2217" (Telnet with the COM-port option); ECR_TEST_TRANSPORT says.
std::string LineTransport();

// A TCP port on loopback that nothing listens on at the moment.
int UnusedTcpPort();

// What the OS reports of a port's line settings.
struct LineSettings {
    std::int32_t baud = 0;
    int dataBits = 0;
    bool parity = true;
    int stopBits = 0;
    bool raw = false;  // no echo, no signals, no line editing or byte translation
};
LineSettings ReadLineSettings(ecr::PortHandle port);

// A second, independent handle on a port, as another program would open it without
// asking for exclusive use; for looking at the port's queues.
ecr::PortHandle OpenObserver(const std::string& portName);
void CloseObserver(ecr::PortHandle observer);
// Bytes received by the port and not yet read.
int PendingInput(ecr::PortHandle observer);

// Whether the terminal refuses further opens (its exclusive mode): 1 or 0, or -1 where
// the platform keeps no such mode to look at.
int ExclusiveMode(ecr::PortHandle observer);

// Whether the library's reads fail once the device end has hung up. A pseudo-terminal
// reports the hang-up; Wine keeps answering reads of a hung-up line with silence.
bool ReadsFailAfterHangUp();

// Runs a program that stands in the same folder as the test program, with the given
// arguments (each passed as one argument), and returns its exit code; -1 when it could
// not be run. Its standard error goes to `errors` when given.
int RunProgramBeside(const std::string& program, const std::vector<std::string>& args,
                     std::string* errors = nullptr);

// Sets a variable of this process's environment, which the programs it runs inherit;
// an empty value removes it.
void SetEnvironment(const std::string& name, const std::string& value);

// The port names the library must refuse to open.
std::string MissingPortName();
// The OS's error code for opening MissingPortName(): no such file.
std::uint32_t MissingPortError();

}  // namespace ecrtest
