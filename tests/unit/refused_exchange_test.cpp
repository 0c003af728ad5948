// A call that comes while an exchange is under way is refused: whatever an earlier
// exchange left stays as it was, so the caller still reads that exchange's record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "ecrlink/ecrlink.h"
#include "library/library_state.h"

namespace {

struct RefusedCall {
    const char* Name;
    std::function<bool()> CallRefused;  // runs the call; true when it answered as refused
};

TEST(RefusedExchange, LeavesTheEarlierExchangeAsItWas) {
    const RefusedCall calls[] = {
        {"SendCmdAll", [] { return SendCmdAll(0x22, "x;") == &ecr::Link.CmdResult; }},
        {"an entry point", [] {
             std::int32_t err = 12345;
             return SetHeaderFooter("1", 2, "x", 3, &err) == &ecr::Link.CmdResult && err == ECR_OK;
         }},
        {"SendLast, same sequence value", [] { return SendLast(0) == -1; }},
        {"SendLast, next sequence value", [] { return SendLast(1) == -1; }},
        {"SendLastEx, same sequence value", [] { return SendLastEx(0) == nullptr; }},
        {"SendLastEx, next sequence value", [] { return SendLastEx(1) == nullptr; }},
    };
    for (const RefusedCall& c : calls) {
        SCOPED_TRACE(c.Name);
        ecr::ResetLibraryState();
        ecr::Link.Idle = 1;
        ecr::Link.Port = ecr::InvalidPort;  // exchanges end at once with NoAnswer
        GetDateTime("earlier", nullptr);
        ASSERT_EQ(std::int32_t{ecr::Link.CmdResult.Command}, 0x21);
        ecr::Link.Idle = 0;  // as while the next exchange runs
        const ecr::LinkState before = ecr::Link;

        EXPECT_TRUE(c.CallRefused());
        EXPECT_EQ(0, std::memcmp(&ecr::Link.CmdResult, &before.CmdResult, sizeof before.CmdResult));
        EXPECT_STREQ(ecr::Link.CmdResult.Request, "earlier;");
        EXPECT_EQ(ecr::Link.Seq, before.Seq);
        EXPECT_EQ(ecr::Link.PrevSeq, before.PrevSeq);
        EXPECT_EQ(ecr::Link.LastCmd, 0x21);
        EXPECT_STREQ(ecr::Link.LastData, "earlier;");
        EXPECT_EQ(ecr::Commands.LastResult, &ecr::Link.CmdResult);
        EXPECT_EQ(ecr::Link.Idle, 0);
    }
    ecr::ResetLibraryState();
}

}  // namespace
