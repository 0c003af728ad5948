// The tools' one file reader: a file by its UTF-8 name, every byte as it is on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tools/common/read_file.h"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed when it goes.
class Folder {
public:
    Folder() {
        const auto unique = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        path_ = fs::temp_directory_path() / ("ecr-read-" + unique);
        fs::create_directory(path_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST(ReadWholeFile, ReadsAFileByItsUtf8NameByteForByte) {
    Folder folder;
    // The last two names cannot be written in a Western ANSI code page; the bytes carry a
    // NUL, CR LF and bytes over 0x7F, which a text-mode read would change.
    const std::string bytes("line\r\n\0\xC0\xFF end", 14);
    for (const char8_t* name : {u8"script.txt", u8"кассовый чек.txt", u8"日本.json"}) {
        const fs::path file = folder.Path() / fs::path(name);
        std::ofstream(file, std::ios::binary) << bytes;
        SCOPED_TRACE(Utf8(file));
        EXPECT_EQ(ecrtools::ReadWholeFile(Utf8(file)), std::optional<std::string>(bytes));
    }
}

TEST(ReadWholeFile, WhatCannotBeReadIsNoText) {
    Folder folder;
    const fs::path empty = folder.Path() / fs::path(u8"пусто");
    std::ofstream(empty, std::ios::binary).flush();
    EXPECT_EQ(ecrtools::ReadWholeFile(Utf8(empty)), std::optional<std::string>(""));  // empty, not missing
    for (const fs::path& unreadable : {folder.Path() / fs::path(u8"нет такого"), folder.Path()}) {
        SCOPED_TRACE(Utf8(unreadable));
        EXPECT_EQ(ecrtools::ReadWholeFile(Utf8(unreadable)), std::nullopt);
    }
}

}  // namespace
