// The library as a program that loads it by name sees it: exactly the API's names (and
// the few this tree's tools call), each resolving to the header's function and, on
// 32-bit Windows, removing exactly its argument bytes from the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "abi/export_table.h"
#include "abi/loader.h"
#include "ecrlink/ecrlink_tools.h"

extern "C" std::size_t CmdResultSizeSeenFromC(void);
extern "C" std::size_t StatusBytesOffsetSeenFromC(void);

namespace {

using ecrabi::Exports;

// Exported beside the API for this tree's own tools and bindings only
// (exports/ecrlink_private.def, include/ecrlink/ecrlink_tools.h).
const std::set<std::string> ToolsExports = {"EcrLastPortError", "EcrFormatCallData"};

TEST(Abi, ExportsExactlyTheApiNamesAndTheToolsOwn) {
    std::set<std::string> expected;
    for (const auto& row : Exports) expected.insert(row.name);
    ASSERT_EQ(expected.size(), 100u);
    expected.insert(ToolsExports.begin(), ToolsExports.end());
    const std::vector<std::string> names = ecrabi::ExportedNames();
    const std::set<std::string> exported(names.begin(), names.end());
    EXPECT_EQ(exported.size(), names.size()) << "a name is exported twice";
    EXPECT_EQ(exported, expected);
}

TEST(Abi, ImportsNothingButKernel32AndTheCRuntime) {
    const std::vector<std::string> imports = ecrabi::ImportedLibraries();
    if (imports.empty()) GTEST_SKIP() << "no import table on this target";
    const std::set<std::string> got(imports.begin(), imports.end());
    EXPECT_EQ(got, (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

TEST(Abi, EachNameResolvesToTheHeadersFunction) {
    for (const auto& row : Exports) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ecrabi::FindExport(row.name), ecrabi::Implementation(row.address));
    }
}

TEST(Abi, PrototypesDeclareTheArgumentBytesOfTheTable) {
    for (const auto& row : Exports) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.declaredBytes, row.argumentBytes);
    }
}

TEST(Abi, TheRecordHasTheSameLayoutInC) {
    EXPECT_EQ(CmdResultSizeSeenFromC(), sizeof(CmdResult));
    EXPECT_EQ(CmdResultSizeSeenFromC(), sizeof(void*) == 4 ? 134u : 226u);
    EXPECT_EQ(StatusBytesOffsetSeenFromC(), sizeof(void*) == 4 ? 128u : 220u);
}

// Called with zero arguments, every export is harmless: null texts, no port, and
// InitFPport of a null name fails to open. The port-opening calls go last, since
// after them the commands run (and end at once) instead of being refused.
TEST(Abi, EachExportRemovesExactlyItsArgumentBytes) {
    if (ecrabi::BytesRemovedByCallee(Exports[0].address, 4) < 0) {
        GTEST_SKIP() << "one calling convention on this target";
    }
    std::vector<const ecrabi::ExportRow*> order;
    for (const auto& row : Exports) order.push_back(&row);
    std::stable_partition(order.begin(), order.end(), [](const ecrabi::ExportRow* r) {
        return std::string(r->name) != "InitFPport";
    });
    for (const ecrabi::ExportRow* row : order) {
        SCOPED_TRACE(row->name);
        // A caller-pops function gets one spare argument word, which it must leave.
        const int pushed = row->argumentBytes == 0 ? 4 : row->argumentBytes;
        EXPECT_EQ(ecrabi::BytesRemovedByCallee(ecrabi::FindExport(row->name), pushed),
                  row->argumentBytes);
    }
}

// Called with zero arguments it finds no call by a null name and writes nothing.
TEST(Abi, TheToolsDataCheckResolvesAndFormatsWithoutAPort) {
    const void* found = ecrabi::FindExport("EcrFormatCallData");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, ecrabi::Implementation(reinterpret_cast<const void*>(&EcrFormatCallData)));
    if (ecrabi::BytesRemovedByCallee(found, 24) >= 0) {
        EXPECT_EQ(ecrabi::BytesRemovedByCallee(found, 24), 24) << "a stdcall of six 4-byte arguments";
    }
    // Across the boundary the argument records keep their layout: an amount, a text and
    // an integer each reach their own field.
    const EcrCallArg args[] = {{0, "1", 0, ECR_ARG_TEXT}, {0, nullptr, 4, ECR_ARG_INTEGER}, {-2.5, nullptr, 0, ECR_ARG_AMOUNT}};
    char data[32];
    std::int32_t length = -1;
    EXPECT_EQ(EcrFormatCallData("Total", args, 3, data, sizeof data, &length), ECR_OK);
    EXPECT_STREQ(data, "1;4;-2.50;");
    EXPECT_EQ(length, 10);
}

// Last, like the port-opening calls above: after it the commands run instead of being refused.
TEST(Abi, TheToolsLastPortErrorResolvesAndTellsWhyAnOpenFailed) {
    const void* found = ecrabi::FindExport("EcrLastPortError");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, ecrabi::Implementation(reinterpret_cast<const void*>(&EcrLastPortError)));
    if (ecrabi::BytesRemovedByCallee(found, 4) >= 0) {
        EXPECT_EQ(ecrabi::BytesRemovedByCallee(found, 4), 0) << "a stdcall of no arguments";
    }
    ASSERT_EQ(InitFPport("ecrlink-abi-no-such-port", 9600), -1);
    EXPECT_NE(EcrLastPortError(), 0u);
}

}  // namespace
