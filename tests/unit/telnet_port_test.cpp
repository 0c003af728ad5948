// The Telnet side of an rfc2217:// port, on bytes alone: what a client opens with, how it
// answers the server's negotiation, and the data it keeps and sends.
#include <gtest/gtest.h>

#include <string>

#include "link/telnet_port.h"

namespace {

using Bytes = std::basic_string<std::uint8_t>;

// Takes int so that the command constants and character literals can be mixed in one list without
// a cast at each value.
Bytes B(std::initializer_list<int> values) {
    Bytes b;
    for (const int v : values) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// Empties the queue as well as reading it, so each call returns just what was queued since the
// last one. The bytes are copied before TakeOutgoing lets go of them.
Bytes TakeQueued() {
    std::size_t length = 0;
    const std::uint8_t* queued = ecr::OutgoingTelnet(&length);
    Bytes b(queued, length);
    ecr::TakeOutgoing();
    return b;
}

// Decoding only removes bytes, so a buffer as long as the input is enough. The call also moves the
// session on: it may queue replies and change what is agreed.
Bytes Decode(const Bytes& in) {
    Bytes data(in.size(), 0);
    data.resize(ecr::DecodeTelnet(in.data(), in.size(), data.data()));
    return data;
}

// TelnetEncodedSize gives the room to reserve; the encoder's return value then cuts the result to
// what was really written.
Bytes Encode(const Bytes& in) {
    Bytes out(ecr::TelnetEncodedSize(in.size()), 0);
    out.resize(ecr::EncodeTelnet(in.data(), in.size(), out.data()));
    return out;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr int Binary = 0, Echo = 1, Sga = 3, ComPort = 44;

class Telnet : public ::testing::Test {
protected:
    // Starting a session queues the opening requests. Draining them here keeps them out of what a
    // test later takes from the queue.
    void SetUp() override {
        ecr::StartTelnetSession();
        opening = TakeQueued();
    }
    Bytes opening;
};

TEST_F(Telnet, OpensAskingForBinaryBothWaysAndTheComPortOption) {
    EXPECT_EQ(opening, B({IAC, WILL, Binary, IAC, DO, Binary, IAC, WILL, ComPort}));
    // 0 means the server has not answered yet; 1 is agreed and -1 refused.
    EXPECT_EQ(ecr::ComPortAgreed(), 0);
}

// A request is answered only when it changes something: answers to our own requests
// and requests for what is already so get no reply, or the two ends would loop.
TEST_F(Telnet, AnswersTheServersNegotiationAsTheProtocolSays) {
    struct Case {
        const char* name;
        Bytes from;
        Bytes reply;
    } cases[] = {
        {"agrees to our requests", B({IAC, DO, ComPort, IAC, DO, Binary, IAC, WILL, Binary}), B({})},
        {"refuses to echo", B({IAC, WILL, Echo}), B({IAC, DONT, Echo})},
        {"refuses an unknown option", B({IAC, DO, 24}), B({IAC, WONT, 24})},
        {"takes go-ahead suppression", B({IAC, WILL, Sga, IAC, DO, Sga}), B({IAC, DO, Sga, IAC, WILL, Sga})},
        {"ignores turning off what is off", B({IAC, DONT, 24, IAC, WONT, Echo}), B({})},
        {"acknowledges turning off what was on", B({IAC, DO, Binary, IAC, DONT, Binary}), B({IAC, WONT, Binary})},
        {"a second request for what is on", B({IAC, DO, ComPort, IAC, DO, ComPort}), B({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Agreed options last as long as the session, so each row needs a new one, and its opening
        // must be thrown away before the replies are compared.
        ecr::StartTelnetSession();
        TakeQueued();
        EXPECT_EQ(Decode(c.from), B({}));
        EXPECT_EQ(TakeQueued(), c.reply);
    }
}

TEST_F(Telnet, KnowsWhetherTheServerTookTheComPortOption) {
    Decode(B({IAC, DO, ComPort}));
    EXPECT_EQ(ecr::ComPortAgreed(), 1);
    ecr::StartTelnetSession();
    Decode(B({IAC, DONT, ComPort}));
    EXPECT_EQ(ecr::ComPortAgreed(), -1);
}

// The speed goes out as four bytes, highest first: 19200 is 0x4B00. A speed byte of 0xFF must be
// doubled, or the server would read it as the start of a command; the ten bytes compared end with
// that pair and the IAC of the closing IAC SE.
TEST_F(Telnet, SettingsAndPurgeAreComPortSubnegotiationsWithTheirValueEscaped) {
    ecr::QueueLineSettings(19200);
    EXPECT_EQ(TakeQueued(), B({IAC, SB, ComPort, 1, 0, 0, 0x4B, 0x00, IAC, SE,  // SET-BAUDRATE
                               IAC, SB, ComPort, 2, 8, IAC, SE,                  // 8 data bits
                               IAC, SB, ComPort, 3, 1, IAC, SE,                  // no parity
                               IAC, SB, ComPort, 4, 1, IAC, SE}));               // one stop bit
    ecr::QueueLineSettings(0xFF);
    EXPECT_EQ(TakeQueued().substr(0, 10), B({IAC, SB, ComPort, 1, 0, 0, 0, IAC, IAC, IAC}));
    ecr::QueuePurge();
    EXPECT_EQ(TakeQueued(), B({IAC, SB, ComPort, 12, 3, IAC, SE}));
}

// The server answers with the client's code plus 100, so 101 carries the speed: 0x0001C200 is
// 115200. The NOP and the 107 notice vanish from the data without touching that speed.
TEST_F(Telnet, KeepsTheDataAndTheSpeedTheServerAcknowledged) {
    const Bytes in = B({'a', IAC, IAC, 'b', IAC, SB, ComPort, 101, 0, 1, 0xC2, 0, IAC, SE, 'c',
                        IAC, 241 /* NOP */, IAC, SB, ComPort, 107, 0x30, IAC, SE, 'd'});
    EXPECT_EQ(Decode(in), B({'a', 0xFF, 'b', 'c', 'd'}));
    EXPECT_EQ(ecr::AcknowledgedBaud(), 115200u);
}

// Feeding one byte per call puts a read boundary at every position, so the decoder has to keep its
// place between calls. The doubled IAC inside the value is one 0xFF byte, which makes the speed
// 0x4BFF.
TEST_F(Telnet, ACommandSplitAcrossReadsIsStillACommand) {
    const Bytes in = B({'x', IAC, SB, ComPort, 101, 0, 0, 0x4B, IAC, IAC, IAC, SE, IAC, IAC, 'y'});
    Bytes data;
    for (const std::uint8_t byte : in) data += Decode(Bytes(1, byte));
    EXPECT_EQ(data, B({'x', 0xFF, 'y'}));
    EXPECT_EQ(ecr::AcknowledgedBaud(), 0x4BFFu);
}

// Before both ends agree to binary data a CR travels as CR NUL.
TEST_F(Telnet, CrIsPaddedUntilBinaryIsAgreed) {
    const Bytes data = B({0x0D, 0xFF, 'a'});
    EXPECT_EQ(Encode(data), B({0x0D, 0, 0xFF, 0xFF, 'a'}));
    EXPECT_EQ(Decode(B({0x0D, 0, 'a'})), B({0x0D, 'a'}));
    Decode(B({IAC, DO, Binary, IAC, WILL, Binary}));
    EXPECT_EQ(Encode(data), B({0x0D, 0xFF, 0xFF, 'a'}));
    EXPECT_EQ(Decode(B({0x0D, 0, 'a'})), B({0x0D, 0, 'a'}));
}

}  // namespace
