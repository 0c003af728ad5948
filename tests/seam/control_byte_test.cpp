// Command data that holds one of the line's control bytes is never written, on any path
// that sends: the register would take the byte for framing, and a text could carry a
// whole request for another command. Every other byte goes out in the frame as given.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ecrlink/ecrlink.h"
#include "library/library_state.h"
#include "seam/scripted_port.h"

namespace {

// Written out here rather than taken from link/wire.h: the test's own list.
constexpr std::uint8_t LineControlBytes[] = {0x01, 0x03, 0x04, 0x05, 0x15, 0x16};

bool IsControlByte(std::uint8_t byte) {
    for (const std::uint8_t control : LineControlBytes) {
        if (byte == control) return true;
    }
    return false;
}

std::string Hex(std::uint8_t byte) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[byte >> 4] + digits[byte & 0x0F];
}

// An open link on the scripted port that has already sent one command; nothing written yet.
void OpenLinkAfterOneCommand() {
    ecr::ResetLibraryState();
    ecrtest::Port() = ecrtest::ScriptedPort{};
    ASSERT_NE(InitFPport("scripted", 9600), -1);
    GetDateTime("earlier", nullptr);
    ASSERT_FALSE(ecrtest::Port().Written.empty());
    ecrtest::Port().Written.clear();
}

const char Ean13Image[] = "00526F4EB10A45523A72CDB245000000";  // of 123456789012

struct SendPath {
    const char* Name;
    std::int32_t Code;
    std::size_t Frames;  // the frames it writes for data that can go out
    // Sends `text` on this path; returns the error word where the path has one.
    std::function<std::optional<std::int32_t>(const char* text)> Send;
    // The command data the exchange records for `text`.
    std::function<std::string(const std::string& text)> Data;
};

std::optional<std::int32_t> ErrorWordOf(const std::function<void(std::int32_t*)>& call) {
    std::int32_t err = 12345;
    call(&err);
    return err;
}

std::string Unchanged(const std::string& text) { return text; }

// A repeat follows the send of the same data: refused data is refused again, and the
// command before it is never sent in its place.
template <class Repeat>
std::optional<std::int32_t> SentThenRepeated(const char* text, Repeat repeat) {
    SendCmdAll(0x40, text);
    repeat();
    return std::nullopt;
}

const SendPath Paths[] = {
    {"SendCmdAll", 0x40, 1,
     [](const char* t) -> std::optional<std::int32_t> {
         SendCmdAll(0x40, t);
         return std::nullopt;
     },
     Unchanged},
    {"PrintText", 0x61, 1, [](const char* t) { return ErrorWordOf([t](std::int32_t* e) { PrintText("1", t, e); }); },
     [](const std::string& t) { return "1;" + t + ";"; }},
    {"SetNetParams, its last text", 0xFB, 1,
     [](const char* t) {
         return ErrorWordOf([t](std::int32_t* e) { SetNetParams("1", 2, "a", "b", "c", "d", "e", "f", t, e); });
     },
     [](const std::string& t) { return "1;2;a;b;c;d;e;f;" + t + ";"; }},
    {"PrintEAN13Code, the data its image goes into", 0x6F, 1,
     [](const char* t) { return ErrorWordOf([t](std::int32_t* e) { PrintEAN13Code(t, 2, "123456789012", e); }); },
     [](const std::string& t) { return t + ";2;" + Ean13Image + ";"; }},
    {"SendLast, same sequence value", 0x40, 2, [](const char* t) { return SentThenRepeated(t, [] { SendLast(0); }); },
     Unchanged},
    {"SendLast, next sequence value", 0x40, 2, [](const char* t) { return SentThenRepeated(t, [] { SendLast(1); }); },
     Unchanged},
    {"SendLastEx, same sequence value", 0x40, 2,
     [](const char* t) { return SentThenRepeated(t, [] { SendLastEx(0); }); }, Unchanged},
    {"SendLastEx, next sequence value", 0x40, 2,
     [](const char* t) { return SentThenRepeated(t, [] { SendLastEx(1); }); }, Unchanged},
};

class ControlBytes : public ::testing::Test {
protected:
    void TearDown() override {
        CloseFPport();
        ecr::ResetLibraryState();
    }
};

TEST_F(ControlBytes, EveryPathRecordsDataHoldingOneAndWritesNothing) {
    for (const SendPath& path : Paths) {
        for (const std::uint8_t control : LineControlBytes) {
            for (const std::string& text : {std::string(1, char(control)), "ab" + std::string(1, char(control)) + "c;"}) {
                SCOPED_TRACE(std::string(path.Name) + ", " + Hex(control) + " in \"" + text + "\"");
                OpenLinkAfterOneCommand();
                const std::optional<std::int32_t> err = path.Send(text.c_str());

                EXPECT_TRUE(ecrtest::Port().Written.empty()) << ecrtest::Port().Written.size() << " bytes written";
                if (err) {
                    EXPECT_EQ(*err, ECR_ERR_CONTROL_BYTE);
                }
                EXPECT_EQ(ecr::Link.LastCmd, path.Code);
                EXPECT_EQ(ecr::Link.LastData, path.Data(text));
                EXPECT_EQ(+ecr::Link.CmdResult.Command, path.Code);
                EXPECT_EQ(+ecr::Link.CmdResult.Status, ECR_NO_ANSWER);
                EXPECT_EQ(+ecr::Link.CmdResult.FieldCount, 0);
                EXPECT_EQ(ecr::Link.Idle, 1);
            }
        }
    }
}

// The length rule comes first: data too long for a frame is reported as that.
TEST_F(ControlBytes, DataTooLongForAFrameIsReportedAsThatWhateverItHolds) {
    const struct {
        std::string Text;  // PrintText's data is "1;" + Text + ";"
        std::int32_t Err;
    } cases[] = {
        {std::string(215, 'x') + "\x03", ECR_ERR_CONTROL_BYTE},   // 219 bytes
        {std::string(216, 'x') + "\x03", ECR_ERR_DATA_TOO_LONG},  // 220 bytes
        {"\x03" + std::string(216, 'x'), ECR_ERR_DATA_TOO_LONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text.size());
        OpenLinkAfterOneCommand();
        std::int32_t err = 12345;
        PrintText("1", c.Text.c_str(), &err);
        EXPECT_EQ(err, c.Err);
        EXPECT_TRUE(ecrtest::Port().Written.empty());
        EXPECT_EQ(+ecr::Link.CmdResult.Status, ECR_NO_ANSWER);
    }
}

TEST_F(ControlBytes, EveryOtherByteGoesOutInTheFrameAsGiven) {
    for (int value = 1; value <= 0xFF; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        if (IsControlByte(byte)) continue;
        const std::string text = "a" + std::string(1, char(byte)) + "b";
        for (const SendPath& path : Paths) {
            SCOPED_TRACE(std::string(path.Name) + ", " + Hex(byte));
            OpenLinkAfterOneCommand();
            const std::optional<std::int32_t> err = path.Send(text.c_str());

            if (err) {
                EXPECT_EQ(*err, ECR_OK);
            }
            const std::string data = path.Data(text);
            const std::vector<std::uint8_t>& written = ecrtest::Port().Written;
            ASSERT_EQ(written.size(), path.Frames * (data.size() + 10));
            for (std::size_t f = 0; f < path.Frames; ++f) {
                const std::size_t at = f * (data.size() + 10);
                EXPECT_EQ(written[at], 0x01);
                EXPECT_EQ(written[at + 3], path.Code);
                EXPECT_EQ(std::string(written.begin() + at + 4, written.begin() + at + 4 + data.size()), data);
                EXPECT_EQ(written[at + 4 + data.size()], 0x05);
                EXPECT_EQ(written[at + data.size() + 9], 0x03);
            }
        }
    }
}

}  // namespace
