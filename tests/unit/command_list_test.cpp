// The command list as a program reads it at run time: each line's parameters with their
// names and kinds, and what each item of its template writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_data.h"
#include "commands/command_list.h"

namespace {

struct FieldsCase {
    const char* Name;
    std::int32_t Code;
    std::string Kinds;
    std::vector<std::string> ParamNames;
    std::vector<std::string> Fields;  // "x2", or "Rule(i1)"
};

std::vector<std::string> FieldTexts(const ecr::CommandEntry& entry) {
    std::vector<std::string> texts;
    for (const ecr::CommandField& f : entry.Fields()) {
        const std::string name(entry.Params()[f.Param].Name);
        texts.push_back(f.Rule.empty() ? name : std::string(f.Rule) + "(" + name + ")");
    }
    return texts;
}

TEST(CommandList, EachLineReadsAsItsParametersAndTheOrderOfItsFields) {
    const FieldsCase cases[] = {
        {"GetDateTime", 0x21, "s", {"s1"}, {"s1"}},
        {"SaleArticle", 0x64, "sixx", {"s1", "i1", "x1", "x2"}, {"s1", "i1", "x2", "x1"}},
        {"DisplayText", 0x81, "ssii", {"s1", "s2", "i1", "i2"}, {"s1", "i1", "i2", "s2"}},
        {"PrintTotal", 0x6D, "si", {"s1", "i1"}, {"s1", "OneIfNotZero(i1)"}},
        {"PrintEAN13Code", 0x6F, "sis", {"s1", "i1", "s2"}, {"s1", "i1", "Ean13Image(s2)"}},
        {"SetNetParams", 0xFB, "sisssssss", {"s1", "i1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"},
         {"s1", "i1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}},
        {"CloseNonFiscalReceipt", 0x65, "s", {"s1"}, {"s1"}},
    };
    for (const FieldsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ecr::CommandEntry* entry = ecr::FindCommandEntry(c.Name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Code, c.Code);
        EXPECT_EQ(entry->Kinds(), c.Kinds);
        std::vector<std::string> names;
        for (const ecr::CommandParam& p : entry->Params()) names.emplace_back(p.Name);
        EXPECT_EQ(names, c.ParamNames);
        EXPECT_EQ(FieldTexts(*entry), c.Fields);
    }
    EXPECT_EQ(ecr::FindCommandEntry("SendCmdAll"), nullptr);
    EXPECT_EQ(ecr::FindCommandEntry("getdatetime"), nullptr);
}

// The kind each template item takes is the kind its field delivers: what a caller that
// validates arguments by the list would check, and a line's template cannot contradict.
ecr::ArgKind KindOfField(const ecr::CommandEntry& entry, const ecr::CommandField& field) {
    if (field.Rule == "OneIfNotZero") return ecr::ArgKind::Integer;
    if (field.Rule == "Ean13Image") return ecr::ArgKind::Text;
    switch (entry.Params()[field.Param].Kind) {
    case ecr::ParamKind::Text: return ecr::ArgKind::Text;
    case ecr::ParamKind::Integer: return ecr::ArgKind::Integer;
    case ecr::ParamKind::Amount: return ecr::ArgKind::Amount;
    }
    return ecr::ArgKind::Unsupported;
}

TEST(CommandList, EveryTemplateTakesTheKindsOfItsFields) {
    for (const ecr::CommandEntry& entry : ecr::CommandEntries) {
        SCOPED_TRACE(std::string(entry.Name));
        std::vector<ecr::ArgKind> kinds;
        for (const ecr::CommandField& f : entry.Fields()) kinds.push_back(KindOfField(entry, f));
        EXPECT_TRUE(ecr::TemplateMatches(entry.Template, kinds.data(), kinds.size()));
    }
}

}  // namespace
