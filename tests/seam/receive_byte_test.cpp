// ReceiveByte over a port whose reads the test scripts: a byte goes to the receiver, a
// read that fails with an error code clears the port's error and restarts the receiver,
// and a read that brings nothing and no error leaves everything as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/frame_protocol.h"
#include "library/library_state.h"
#include "seam/scripted_port.h"

namespace {

// A receiver in the middle of an answer's data: "ab" of five bytes received.
void ReceiveDataBytes() {
    ecr::ResetLibraryState();
    ecr::Link.Port = 3;
    const std::uint8_t bytes[] = {0x01, 0x35, 0x20, 0x21, 'p', ';', 'a', 'b'};
    for (const std::uint8_t byte : bytes) ecr::FeedAnswerByte(byte);
    ASSERT_EQ(ecr::Link.RxState, ecr::InData);
}

struct ReadCase {
    const char* Name;
    ecrtest::ScriptedRead Read;
    std::int32_t Returned;
    int ErrorsCleared;
    std::int32_t RxState;  // after the read
    std::string RxData;
};

TEST(ReceiveByte, TakesWhatTheReadBrought) {
    const ReadCase cases[] = {
        {"a byte", {1, 'c', 0}, 1, 0, ecr::InData, "abc"},
        {"a read that fails", {0, 0, 5}, 0, 1, ecr::AwaitSoh, "ab"},
        {"an empty read", {0, 0, 0}, 0, 0, ecr::InData, "ab"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ReceiveDataBytes();
        ecrtest::Port() = ecrtest::ScriptedPort{{c.Read}, 0};
        const ecr::LinkState before = ecr::Link;

        EXPECT_EQ(ecr::ReceiveByte(), c.Returned);
        EXPECT_EQ(ecrtest::Port().ErrorsCleared, c.ErrorsCleared);
        EXPECT_EQ(ecr::Link.RxState, c.RxState);
        EXPECT_EQ(std::string(ecr::Link.RxData), c.RxData);
        EXPECT_EQ(ecr::Link.FrameDone, before.FrameDone);
        EXPECT_EQ(ecr::Link.Idle, before.Idle);
        EXPECT_EQ(ecr::Link.LinkErrors, before.LinkErrors);
        EXPECT_EQ(ecr::Link.EmptyReads, before.EmptyReads);
        if (c.Returned == 0) {
            // Only the state changes: a failed read loses the frame, not what it held.
            EXPECT_EQ(ecr::Link.RxCount, before.RxCount);
            EXPECT_EQ(ecr::Link.RxSum, before.RxSum);
            EXPECT_EQ(0, std::memcmp(ecr::Link.RxData, before.RxData, sizeof before.RxData));
            EXPECT_STREQ(ecr::Link.RxPrefix, before.RxPrefix);
        }
    }
}

// After a failed read the next frame is taken whole, from its SOH.
TEST(ReceiveByte, AfterAFailedReadTheNextFrameStartsAfresh) {
    ReceiveDataBytes();
    ecrtest::Port() = ecrtest::ScriptedPort{{{0, 0, 5}, {1, 'z', 0}, {1, 0x01, 0}}, 0};
    EXPECT_EQ(ecr::ReceiveByte(), 0);
    EXPECT_EQ(ecr::ReceiveByte(), 1);  // no frame under way: 'z' is skipped
    EXPECT_EQ(ecr::Link.RxState, ecr::AwaitSoh);
    EXPECT_STREQ(ecr::Link.RxData, "ab");
    EXPECT_EQ(ecr::ReceiveByte(), 1);
    EXPECT_EQ(ecr::Link.RxState, ecr::AwaitLen);
}

}  // namespace
