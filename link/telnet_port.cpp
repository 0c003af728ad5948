#include "link/telnet_port.h"

#include <cstring>

#include "link/link_state.h"

namespace ecr {
namespace {

// The Telnet commands and options this session speaks.
enum : std::uint8_t {
    SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255,
};
enum : std::uint8_t { OptBinary = 0, OptSuppressGoAhead = 3, OptComPort = 44 };
// The COM-port option's commands, as the client sends them; the server answers each
// with its code plus ServerReply.
enum : std::uint8_t { SetBaudRate = 1, SetDataSize = 2, SetParity = 3, SetStopSize = 4, PurgeData = 12 };
constexpr std::uint8_t ServerReply = 100;
constexpr std::uint8_t ParityNone = 1, OneStopBit = 1, PurgeBothBuffers = 3;
constexpr std::uint8_t CR = 0x0D, NUL = 0x00;

using Side = TelnetSession::Side;
using InState = TelnetSession::InState;
constexpr std::size_t SubSize = TelnetSession::SubSize;

// The session is a part of the port's state.
constinit TelnetSession& Telnet = Link.Network.Telnet;

bool LocalSupported(std::uint8_t option) {
    return option == OptBinary || option == OptSuppressGoAhead || option == OptComPort;
}
// The server may send binary data and leave out go-ahead; echoing is refused, since it
// would hand the request back as an answer.
bool RemoteSupported(std::uint8_t option) {
    return option == OptBinary || option == OptSuppressGoAhead;
}

// A queue too full for a reply drops it whole rather than sending part of a command.
void Queue(const std::uint8_t* bytes, std::size_t n) {
    if (Telnet.outLength + n > TelnetOutgoingSize) return;
    std::memcpy(Telnet.out + Telnet.outLength, bytes, n);
    Telnet.outLength += n;
}

void QueueCommand(std::uint8_t verb, std::uint8_t option) {
    const std::uint8_t command[] = {IAC, verb, option};
    Queue(command, sizeof command);
}

// IAC SB COM-PORT-OPTION command value... IAC SE, with 0xFF in the value doubled.
void QueueComPort(std::uint8_t command, const std::uint8_t* value, std::size_t n) {
    std::uint8_t sub[6 + 2 * 4] = {IAC, SB, OptComPort, command};
    std::size_t length = 4;
    for (std::size_t i = 0; i < n; ++i) {
        sub[length++] = value[i];
        if (value[i] == IAC) sub[length++] = IAC;
    }
    sub[length++] = IAC;
    sub[length++] = SE;
    Queue(sub, length);
}

void QueueComPortByte(std::uint8_t command, std::uint8_t value) { QueueComPort(command, &value, 1); }

// A request is answered only when it changes the option's state: an answer to an
// answer would start a loop.
void OnEnable(Side& side, bool supported, std::uint8_t agree, std::uint8_t refuse, std::uint8_t option) {
    if (!supported) {
        QueueCommand(refuse, option);
        return;
    }
    if (side == Side::Off) QueueCommand(agree, option);
    side = Side::On;
}

void OnDisable(Side& side, std::uint8_t acknowledge, std::uint8_t option) {
    if (side == Side::On) QueueCommand(acknowledge, option);
    if (option == OptComPort && acknowledge == WONT) Telnet.comPortRefused = true;
    side = Side::Off;
}

void OnNegotiation(std::uint8_t verb, std::uint8_t option) {
    switch (verb) {
    case DO: OnEnable(Telnet.local[option], LocalSupported(option), WILL, WONT, option); break;
    case DONT: OnDisable(Telnet.local[option], WONT, option); break;
    case WILL: OnEnable(Telnet.remote[option], RemoteSupported(option), DO, DONT, option); break;
    default: OnDisable(Telnet.remote[option], DONT, option); break;
    }
}

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Of the server's COM-port answers only the speed is kept; the rest (the other settings,
// line and modem state notices, flow control) asks nothing of this end.
void OnSubnegotiation() {
    const bool speedAnswer = Telnet.subLength >= 6 && Telnet.sub[0] == OptComPort &&
                             Telnet.sub[1] == SetBaudRate + ServerReply;
    if (speedAnswer) Telnet.acknowledgedBaud = BigEndian32(Telnet.sub + 2);
}

void KeepSubByte(std::uint8_t byte) {
    if (Telnet.subLength < SubSize) Telnet.sub[Telnet.subLength++] = byte;
}

// One byte after IAC.
void OnCommand(std::uint8_t byte, std::uint8_t* data, std::size_t& kept) {
    if (byte == IAC) {
        data[kept++] = IAC;
        Telnet.in = InState::Data;
    } else if (byte >= WILL) {
        Telnet.verb = byte;
        Telnet.in = InState::Option;
    } else if (byte == SB) {
        Telnet.subLength = 0;
        Telnet.in = InState::Sub;
    } else {
        Telnet.in = InState::Data;  // NOP, GA, a stray SE and the rest carry nothing here
    }
}

void OnSubCommand(std::uint8_t byte) {
    if (byte == IAC) {
        KeepSubByte(IAC);
        Telnet.in = InState::Sub;
        return;
    }
    if (byte == SE) OnSubnegotiation();
    Telnet.in = InState::Data;
}

// A data byte; outside binary mode the NUL after a CR is the line's padding, not data.
void OnData(std::uint8_t byte, std::uint8_t* data, std::size_t& kept) {
    const bool padding = Telnet.in == InState::DataAfterCr && byte == NUL;
    Telnet.in = byte == CR && Telnet.remote[OptBinary] != Side::On ? InState::DataAfterCr : InState::Data;
    if (!padding) data[kept++] = byte;
}

}  // namespace

void StartTelnetSession() {
    Telnet = TelnetSession{};
    QueueCommand(WILL, OptBinary);
    QueueCommand(DO, OptBinary);
    QueueCommand(WILL, OptComPort);
    Telnet.local[OptBinary] = Telnet.local[OptComPort] = Side::Asked;
    Telnet.remote[OptBinary] = Side::Asked;
}

void QueueLineSettings(std::int32_t baudRate) {
    const auto baud = static_cast<std::uint32_t>(baudRate);
    const std::uint8_t speed[4] = {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                   static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
    QueueComPort(SetBaudRate, speed, sizeof speed);
    QueueComPortByte(SetDataSize, 8);
    QueueComPortByte(SetParity, ParityNone);
    QueueComPortByte(SetStopSize, OneStopBit);
}

void QueuePurge() { QueueComPortByte(PurgeData, PurgeBothBuffers); }

int ComPortAgreed() {
    if (Telnet.local[OptComPort] == Side::On) return 1;
    return Telnet.comPortRefused ? -1 : 0;
}

std::uint32_t AcknowledgedBaud() { return Telnet.acknowledgedBaud; }

std::size_t DecodeTelnet(const std::uint8_t* in, std::size_t n, std::uint8_t* data) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t byte = in[i];
        switch (Telnet.in) {
        case InState::Data:
        case InState::DataAfterCr:
            if (byte == IAC) Telnet.in = InState::Command;
            else OnData(byte, data, kept);
            break;
        case InState::Command: OnCommand(byte, data, kept); break;
        case InState::Option:
            OnNegotiation(Telnet.verb, byte);
            Telnet.in = InState::Data;
            break;
        case InState::Sub:
            if (byte == IAC) Telnet.in = InState::SubCommand;
            else KeepSubByte(byte);
            break;
        case InState::SubCommand: OnSubCommand(byte); break;
        }
    }
    return kept;
}

std::size_t EncodeTelnet(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const bool binary = Telnet.local[OptBinary] == Side::On;
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[length++] = in[i];
        if (in[i] == IAC) out[length++] = IAC;
        else if (in[i] == CR && !binary) out[length++] = NUL;
    }
    return length;
}

const std::uint8_t* OutgoingTelnet(std::size_t* length) {
    *length = Telnet.outLength;
    return Telnet.out;
}

void TakeOutgoing() { Telnet.outLength = 0; }

}  // namespace ecr
