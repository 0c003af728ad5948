// The service's platform layer on each target: the keyed hash against RFC 4231's
// vectors, random bytes, the journal's lock and a file's identity.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/ecrlinkd/platform.h"

namespace ecrlinkd {
namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Bytes(std::size_t count, char value) { return std::string(count, value); }

struct Vector {
    const char* Name;
    std::string Key;
    std::string Text;
    const char* Digest;
};

TEST(HmacSha256, MatchesTheVectorsOfRfc4231) {
    std::string countingKey;
    for (int i = 1; i <= 25; ++i) countingKey += static_cast<char>(i);
    const Vector vectors[] = {
        {"case 1", Bytes(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", Bytes(20, '\xaa'), Bytes(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", countingKey, Bytes(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6: a key longer than a block", Bytes(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7", Bytes(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Vector& v : vectors) EXPECT_EQ(Hex(HmacSha256(v.Key, v.Text)), v.Digest) << v.Name;
    EXPECT_EQ(HmacSha256("k", "").size(), 32u);
}

TEST(RandomBytes, GivesAsManyAsAskedAndNeverTheSame) {
    const std::string a = RandomBytes(32), b = RandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("ecrlinkd-platform-" + Hex(RandomBytes(6)));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    std::string Path(const char* name) const { return (folder_ / name).string(); }
    std::filesystem::path folder_;
};

TEST_F(Files, ALockIsHeldByOneOpenerAtATimeAndNamesItsHolder) {
    const std::string path = Path("journal.db-lock");
    long holder = -1;
    {
        FileLock first(path);
        try {
            FileLock second(path);
            ADD_FAILURE() << "a second lock was taken";
        } catch (const FileLock::Held& held) {
            holder = held.Holder;
        }
        std::ifstream in(path);
        long written = 0;
        in >> written;
        EXPECT_EQ(holder, written);
        EXPECT_GT(holder, 0);
    }
    FileLock again(path);  // released with its holder
}

TEST_F(Files, AnIdentityChangesWhenThePathNamesAnotherFile) {
    const std::string path = Path("journal.db"), other = Path("other.db");
    EXPECT_FALSE(IdentityOf(path));
    EXPECT_FALSE(FileSize(path));
    std::ofstream(path).close();
    EXPECT_EQ(FileSize(path), std::uint64_t{0});
    const std::optional<FileIdentity> before = IdentityOf(path);
    ASSERT_TRUE(before);
    EXPECT_EQ(IdentityOf(path), before);
    std::ofstream(other) << "another";
    std::filesystem::rename(other, path);
    EXPECT_NE(IdentityOf(path), before);
    EXPECT_EQ(FileSize(path), std::uint64_t{7});
}

}  // namespace
}  // namespace ecrlinkd
