// The tools' data check: the library's formatter asked through its private export, and
// the words the service answers a call with when its data cannot go.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/calls/call_table.h"
#include "tools/calls/data_check.h"

namespace {

using ecrtools::Value;

// The size cases sit on both sides of the limit. Each field ends in a semicolon that counts too,
// so 218 characters make exactly 219 bytes and 219 make 220. The 400-character text passes the 299
// bytes kept, so its message can only say "over 299" instead of the exact size.
TEST(DataCheck, SaysWhyTheDataCannotGo) {
    const struct {
        const char* What;
        const char* Call;
        std::vector<Value> Args;
        std::optional<std::string> Problem;
    } cases[] = {
        {"fits", "PrintText", {std::string("1"), std::string("Hello")}, std::nullopt},
        {"one frame exactly", "GetDateTime", {std::string(218, 'a')}, std::nullopt},
        {"a byte over", "GetDateTime", {std::string(219, 'a')},
         "GetDateTime: the command data is 220 bytes; one frame holds at most 219"},
        {"past what the library keeps", "PrintText", {std::string("1"), std::string(400, 'b')},
         "PrintText: the command data is over 299 bytes; one frame holds at most 219"},
        {"no bar code", "PrintEAN13Code", {std::string("1"), 2, std::string("12345")},
         "PrintEAN13Code: refused by the library (ECR_ERR_BAD_EAN13)"},
        {"a control byte", "GetDateTime", {std::string("a\x15")},
         "GetDateTime: refused by the library (ECR_ERR_CONTROL_BYTE)"},
        {"an amount that is not finite", "Total", {std::string("1"), 0, std::numeric_limits<double>::infinity()},
         "Total: refused by the library (ECR_ERR_NOT_FINITE)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const ecrtools::Call* call = ecrtools::FindCall(c.Call);
        // Stops the whole test, not just this case, because the next line dereferences the
        // pointer.
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(ecrtools::DataProblem(*call, c.Args), c.Problem);
    }
}

TEST(DataCheck, GivesTheDataTheEntryPointSends) {
    const ecrtools::Call* sale = ecrtools::FindCall("SaleArticle");
    // Arguments go in the call's parameter order, but the data has its own field order and number
    // formats: 2.0, passed last, comes out third as 2.000, ahead of 12.50.
    const ecrtools::CallData d = ecrtools::FormatCallData(*sale, {std::string("1"), 3, 12.5, 2.0});
    EXPECT_EQ(d.ErrorWord, ECR_OK);
    EXPECT_EQ(d.Data, "1;3;2.000;12.50;");
    EXPECT_FALSE(d.Longer);
}

// Nothing is shared between checks: threads checking at once each get their own data.
TEST(DataCheck, ChecksFromManyThreadsAtOnce) {
    const ecrtools::Call* print = ecrtools::FindCall("PrintText");
    std::vector<std::thread> threads;
    // One counter for each thread, sized before any starts, so no two threads write the same
    // element. The counts are compared only after every join.
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            // Letter and length both differ by thread, so data leaking from another thread's check
            // would not match. The longest text is 10 + 25 * 7 = 185 characters, which makes 188
            // bytes of data with "1;" and the closing semicolon.
            const std::string text(10 + 25 * t, static_cast<char>('a' + t));
            for (int i = 0; i < 2000; ++i) {
                const ecrtools::CallData d = ecrtools::FormatCallData(*print, {std::string("1"), text});
                if (d.Data != "1;" + text + ";" || d.ErrorWord != (text.size() + 3 <= 219 ? ECR_OK : ECR_ERR_DATA_TOO_LONG))
                    ++wrong[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
