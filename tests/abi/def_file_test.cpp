// exports/ecrlink.def against the export table: the 32-bit import library and the Linux
// version script are both made from it, so a name missing there, or a wrong @N, would
// reach every program built against the library.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "abi/export_table.h"

namespace {

std::string SourcePath(const std::string& relative) {
    std::string path = __FILE__;
    for (int up = 0; up < 3; ++up) path = path.substr(0, path.find_last_of("/\\"));  // abi, tests, root
    return path + "/" + relative;
}

// Name -> its @N; -1 for a name without one (caller-pops).
std::map<std::string, int> DefExports() {
    std::ifstream in(SourcePath("exports/ecrlink.def"));
    EXPECT_TRUE(in) << "cannot read exports/ecrlink.def";
    std::map<std::string, int> names;
    bool inExports = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "EXPORTS") inExports = true;
        if (!inExports || line.rfind("    ", 0) != 0) continue;
        const std::string entry = line.substr(line.find_first_not_of(' '));
        const std::size_t at = entry.find('@');
        const std::string name = entry.substr(0, at);
        EXPECT_TRUE(names.emplace(name, at == std::string::npos ? -1 : std::stoi(entry.substr(at + 1))).second)
            << name << " is listed twice";
    }
    return names;
}

TEST(DefFile, ListsEveryExportWithTheBytesItRemoves) {
    const std::map<std::string, int> def = DefExports();
    std::map<std::string, int> expected;
    for (const auto& row : ecrabi::Exports) expected.emplace(row.name, row.argumentBytes == 0 ? -1 : row.argumentBytes);
    EXPECT_EQ(def, expected);
}

}  // namespace
