// The table of calls: one entry per line of the command list, with the kinds of the
// header's prototype, and a dispatch that hands each argument to its own parameter.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ecrlink/ecrlink.h"
#include "tools/calls/call_table.h"
#include "tools/ecrctl/arguments.h"

namespace {

using ecrtools::detail::Signature;

// The table's check works on the function types: a kinds string that differs from the
// prototype does not compile.
static_assert(Signature<decltype(&SetHeaderFooter)>::Matches("sisi"));
static_assert(!Signature<decltype(&SetHeaderFooter)>::Matches("siss"));
static_assert(!Signature<decltype(&SetHeaderFooter)>::Matches("sis"));
static_assert(!Signature<decltype(&SetHeaderFooter)>::Matches("sisii"));
static_assert(Signature<decltype(&SaleArticle)>::Matches("sixx"));
static_assert(!Signature<decltype(&SaleArticle)>::Matches("siii"));
static_assert(Signature<decltype(&DisplayText)>::Matches("ssii"));
static_assert(Signature<decltype(&PrintEAN13Code)>::Matches("sis"));
static_assert(Signature<decltype(&SetNetParams)>::Arity == 9);

TEST(CallTable, EachNameFindsItsOwnEntry) {
    std::set<std::string_view> names;
    for (const ecrtools::Call& c : ecrtools::Calls()) {
        SCOPED_TRACE(std::string(c.Name));
        EXPECT_TRUE(names.insert(c.Name).second) << "listed twice";
        EXPECT_EQ(ecrtools::FindCall(c.Name), &c);
    }
    EXPECT_EQ(ecrtools::FindCall("setdatetime"), nullptr);
    EXPECT_EQ(ecrtools::FindCall("SendCmdAll"), nullptr);
}

TEST(CallTable, ParameterNamesNumberEachKindOnItsOwn) {
    EXPECT_EQ(ecrtools::ParameterNames("sisi"), (std::vector<std::string>{"s1", "i1", "s2", "i2"}));
    EXPECT_EQ(ecrtools::ParameterNames("sixx"), (std::vector<std::string>{"s1", "i1", "x1", "x2"}));
    EXPECT_TRUE(ecrtools::ParameterNames("").empty());
}

// Exchanges after an InitFPport that could not open its port are accepted and end at
// once with NoAnswer, so the record shows what each call sent without a device.
class Dispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(InitFPport("ecrctl-no-such-port", 9600), -1); }

    static CmdResult* Run(const std::vector<std::string>& words, std::int32_t* err) {
        const ecrctl::Invocation inv = ecrctl::ParseInvocation(words, false);
        return ecrtools::Invoke(*inv.Entry, inv.Args, err);
    }
};

TEST_F(Dispatch, EachArgumentReachesItsParameter) {
    struct Case {
        std::vector<std::string> Words;
        std::int32_t Code;
        std::string Data;
    };
    const Case cases[] = {
        {{"SetHeaderFooter", "1", "2", "Head", "-3"}, 0x22, "1;2;Head;-3;"},
        {{"SetRegistratorParams", "1", "0", "-5", "100", "10", "255", "256", "7"}, 0x27,
         "1;0;-5;0064;0A;FF;100;07;"},
        {{"SetRegistratorParams", "1", "1", "2", "0xFFFF", "-1", "0", "0x10", "123"}, 0x27,
         "1;1;2;FFFF;FFFFFFFF;00;10;123;"},
        {{"SaleArticle", "1", "3", "12.5", "2"}, 0x64, "1;3;2.000;12.50;"},
        {{"DisplayText", "1", "AB", "0", "1"}, 0x81, "1;0;1;AB;"},
        {{"PercentDiscountTax", "1", "0.125", "4"}, 0x75, "1;0.12;4;"},
        {{"SetNetParams", "1", "2", "a", "b", "c", "d", "e", "f", "g"}, 0xFB, "1;2;a;b;c;d;e;f;g;"},
        {{"PrintText", "1", "Чек №1"}, 0x61, "1;\xD7\xE5\xEA \xB9" "1;"},
        {{"PrintEAN13Code", "1", "2", "123456789012"}, 0x6F, "1;2;00526F4EB10A45523A72CDB245000000;"},
        {{"ean13", "1", "-1", "000000000000"}, 0x6F, "1;-1;0051A3468D1A355CB972E5CB95000000;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Words[0] + " " + c.Data);
        std::int32_t err = 777;
        const CmdResult* r = Run(c.Words, &err);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(err, ECR_OK);
        EXPECT_EQ(std::int32_t{r->Command}, c.Code);  // a copy: the packed field may be unaligned
        EXPECT_EQ(std::string(r->Request), c.Data);
        EXPECT_EQ(std::uint32_t{r->Status}, ECR_NO_ANSWER);
    }
}

// "1" for s1, "2" for i2...: good for every kind; PrintEAN13Code's s2 is its 12 digits.
std::string SampleArgument(const ecrtools::Call& c, const std::string& name) {
    if (c.Name == "PrintEAN13Code" && name == "s2") return "123456789012";
    return name.substr(1);
}

TEST_F(Dispatch, EveryEntrySendsItsCode) {
    for (const ecrtools::Call& c : ecrtools::Calls()) {
        SCOPED_TRACE(std::string(c.Name));
        std::vector<std::string> words{std::string(c.Name)};
        for (const std::string& name : ecrtools::ParameterNames(c.Kinds)) words.push_back(SampleArgument(c, name));
        std::int32_t err = 777;
        const CmdResult* r = Run(words, &err);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(err, ECR_OK);
        EXPECT_EQ(std::int32_t{r->Command}, c.Code);  // a copy: the packed field may be unaligned
        EXPECT_EQ(std::string(r->Request).substr(0, 2), "1;");
    }
}

TEST_F(Dispatch, ArgumentsThatDoNotFitTheKindsAreRefused) {
    const ecrtools::Call& call = *ecrtools::FindCall("SetHeaderFooter");  // sisi
    using V = std::vector<ecrtools::Value>;
    const V cases[] = {
        {},
        {std::string("1"), 2, std::string("x")},
        {std::string("1"), 2, std::string("x"), 3, 4},
        {std::string("1"), 2.0, std::string("x"), 3},
        {std::string("1"), 2, 3, 4},
    };
    for (const V& args : cases) {
        SCOPED_TRACE(args.size());
        std::int32_t err = 777;
        EXPECT_EQ(ecrtools::Invoke(call, args, &err), nullptr);
        EXPECT_EQ(err, 777);
    }
}

TEST_F(Dispatch, TheErrorWordComesBackFromTheLibrary) {
    std::int32_t err = 0;
    // ecrctl refuses such a code itself; the library's own refusal still comes back.
    ecrtools::Invoke(*ecrtools::FindCall("PrintEAN13Code"), {std::string("1"), 2, std::string("12345")}, &err);
    EXPECT_EQ(err, ECR_ERR_BAD_EAN13);
    Run({"PrintText", "1", std::string(230, 'a')}, &err);
    EXPECT_EQ(err, ECR_ERR_DATA_TOO_LONG);
}

}  // namespace
