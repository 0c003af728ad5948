// Decoding what the receiver left into the result record: flag word, status bytes,
// answer copy, fix-ups, prefix and fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/answer_decoder.h"
#include "link/exchange.h"
#include "link/frame_protocol.h"
#include "library/library_state.h"

namespace {

using ecr::Link;
using Status6 = std::array<std::uint8_t, 6>;
using Strings = std::vector<std::string>;

// Bit 6 alone is set in each byte, and that bit carries no flag, so this status decodes to a flag
// word of zero.
constexpr Status6 Quiet = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
// Sets each bit that can carry a flag. Tests use it where no device flag may appear, so that a
// leaked one would be seen.
constexpr Status6 AllBits = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
constexpr std::int32_t PlainCmd = 0x21;  // a command whose answer gets no fix-up

// The tests work on the one global Link. Sent plays the start of an exchange and Received the
// finished receiver; a test then overwrites single receiver fields and calls DecodeAnswer. Those
// changes must come after Received, which would otherwise set them back.
class DecodeAnswer : public testing::Test {
protected:
    void SetUp() override { ecr::ResetLibraryState(); }

    // What the exchange records when it starts.
    static void Sent(std::int32_t cmd) {
        // The code is kept in two places: one for the library's own use and one in the record that
        // the caller sees.
        Link.LastCmd = cmd;
        Link.CmdResult.Command = cmd;
        std::strcpy(Link.LastData, "1;");
    }

    // What the receiver leaves after a whole answer with a good checksum.
    static void Received(const std::string& data, const Status6& status = Quiet) {
        // Strictly less, because the terminator is copied too. A failure here returns from
        // Received only, and the calling helper goes on to decode.
        ASSERT_LT(data.size(), ecr::RxDataSize);
        std::memcpy(Link.RxData, data.c_str(), data.size() + 1);
        std::strcpy(Link.RxPrefix, "P");
        std::memcpy(Link.RxStatus, status.data(), status.size());
        Link.RxLength = static_cast<std::uint8_t>(data.size());
        // The computed and the received sum only have to be equal; tests of a bad checksum change
        // one of them.
        Link.RxSum = 0x4A7;
        Link.RxChecksum = 0x4A7;
        Link.RxCount = 4;
        Link.RxFrameWhole = 1;
        // DecodeAnswer takes 1 as "an answer came" and 0 as silence, whatever else is stored.
        Link.Idle = 1;
        Link.FrameDone = 1;
        // Back in the waiting state, prefix and data count as ended by their own terminators, so
        // the decoder need not cut them by the receiver's counts.
        Link.RxState = ecr::AwaitSoh;
    }

    // Does not reset the library, so two calls in a row show what one answer leaves behind for the
    // next.
    static void Decode(std::int32_t cmd, const std::string& data, const Status6& status = Quiet) {
        Sent(cmd);
        Received(data, status);
        ecr::DecodeAnswer();
    }

    static Strings Fields() {
        Strings fields;
        // The unary plus makes a copy of the member. The record is packed, so its pointers may be
        // misaligned and must not be bound to a reference; the same form is used in the
        // comparisons below.
        for (std::int32_t i = 0; i < Link.CmdResult.FieldCount; ++i) fields.push_back(std::string(+Link.CmdResult.Fields[i]));
        return fields;
    }

    // Holds only for the first decode after a reset, because decoding does not clear entries left
    // by an earlier answer.
    static void ExpectUnusedFieldsNull() {
        for (std::int32_t i = Link.CmdResult.FieldCount; i < 20; ++i) {
            EXPECT_EQ(+Link.CmdResult.Fields[i], nullptr) << "entry " << i;
        }
    }
};

// Flag words are compared as hex text so that a failure shows which bits differ. Ten characters
// and the NUL fit easily.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// ---- the status flag word ---------------------------------------------------------

TEST_F(DecodeAnswer, DeviceFlagsFromStatusBytes) {
    // A flag word is the OR of the flags of its bits. In the third row bit 5 of byte 0 gives
    // 0x08000000 and bit 5 of byte 5 gives 0x00004000, together 0x08004000.
    const struct {
        Status6 status;
        std::uint32_t flags;
    } cases[] = {
        {{0x41, 0x40, 0x40, 0x40, 0x40, 0x40}, 0x00000001},
        {{0xC1, 0x40, 0x40, 0x40, 0x40, 0x40}, 0x00000001},  // bit 7 means nothing
        {{0x60, 0x40, 0x40, 0x40, 0x40, 0x60}, 0x08004000},
        {{0x40, 0x40, 0x40, 0x40, 0x7F, 0x40}, 0x10132000},
        {AllBits, 0x18FF7FFF},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x18FF7FFF},
        {{0x40, 0x40, 0x40, 0xFF, 0x40, 0x40}, 0},  // status byte 3 carries no flag
        {{0x48, 0x40, 0x40, 0x40, 0x40, 0x40}, 0},  // nor does bit 3 of byte 0
        {{0x40, 0x40, 0x56, 0x40, 0x40, 0x40}, 0},  // nor bits 1, 2 and 4 of byte 2
        {{0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0}, 0},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.status));
        // The fixture resets once per test, so each row has to clear what the row before it left.
        ecr::ResetLibraryState();
        Decode(PlainCmd, "0;", c.status);
        EXPECT_EQ(Hex(Link.CmdResult.Status), Hex(c.flags));
    }
}

TEST_F(DecodeAnswer, EachStatusBitHasItsOwnFlag) {
    // Rows: status byte 0 to 5; columns: bit 0 to 5; 0 where the bit carries no flag.
    const std::uint32_t flagOf[6][6] = {
        {0x00000001, 0x00000002, 0x00000004, 0, 0x00000008, 0x08000000},
        {0x00000010, 0x00000020, 0x00000040, 0x00000080, 0x00000100, 0x00001000},
        {0x00000200, 0, 0, 0x00000400, 0, 0x00000800},
        {0, 0, 0, 0, 0, 0},
        {0x00010000, 0, 0x00002000, 0x00100000, 0x00020000, 0x10000000},
        {0x00040000, 0x00200000, 0x00080000, 0x00400000, 0x00800000, 0x00004000},
    };
    for (std::size_t byte = 0; byte < 6; ++byte) {
        // Runs through bits 6 and 7 as well, which have no column in the table and must give zero.
        for (unsigned bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE(testing::Message() << "status byte " << byte << ", bit " << bit);
            // Starts from zero bytes, so the flag word can come only from the one bit set next.
            Status6 status{};
            status[byte] = static_cast<std::uint8_t>(1u << bit);
            ecr::ResetLibraryState();
            Decode(PlainCmd, "", status);
            EXPECT_EQ(Hex(Link.CmdResult.Status), Hex(bit < 6 ? flagOf[byte][bit] : 0));
        }
    }
}

// The stored bytes lose bit 7 but keep bit 6, although neither reaches the flag word: 0xA5 becomes
// 0x25 and 0xC1 becomes 0x41. This holds for silence and NAK too, where the flag word leaves the
// device flags out.
TEST_F(DecodeAnswer, StatusBytesLoseBit7WhateverTheOutcome) {
    const struct {
        const char* outcome;
        std::uint8_t idle;
        std::uint8_t linkErrors;
    } cases[] = {{"answer", 1, 0}, {"no answer", 0, 0}, {"NAK", 1, ecr::NakBit}};
    const Status6 received = {0xC1, 0xFF, 0x80, 0x7F, 0x00, 0xA5};
    const Status6 kept = {0x41, 0x7F, 0x00, 0x7F, 0x00, 0x25};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        ecr::ResetLibraryState();
        Sent(PlainCmd);
        Received("", received);
        // Set after Received, which has just described a good answer.
        Link.Idle = c.idle;
        Link.LinkErrors = c.linkErrors;
        ecr::DecodeAnswer();
        Status6 bytes{};
        std::memcpy(bytes.data(), Link.CmdResult.StatusBytes, bytes.size());
        EXPECT_EQ(bytes, kept);
    }
}

// The outcomes are tried in a fixed order: silence, NAK, bad checksum, and only then the device
// flags. LinkErrors is kept apart from that choice: with a NAK and differing sums the status
// reports the NAK alone, yet ChecksumBit is still added. On silence the sums are not compared and
// LinkErrors stays as it was.
TEST_F(DecodeAnswer, AtMostOneLinkFlagAndThenNoDeviceFlag) {
    const struct {
        const char* what;
        std::uint8_t idle;
        std::uint8_t linkErrorsBefore;
        std::uint32_t sum;
        std::uint32_t checksum;
        std::uint32_t status;
        std::uint8_t linkErrorsAfter;
    } cases[] = {
        {"silence", 0, 0, 5, 5, ECR_NO_ANSWER, 0},
        {"silence, sums differ: nothing terminated to check", 0, 0, 5, 6, ECR_NO_ANSWER, 0},
        {"silence wins over everything", 0, ecr::NakBit | ecr::ChecksumBit, 5, 6, ECR_NO_ANSWER,
         ecr::NakBit | ecr::ChecksumBit},
        {"NAK", 1, ecr::NakBit, 5, 5, ECR_NAK_RECEIVED, ecr::NakBit},
        {"NAK wins over a bad checksum", 1, ecr::NakBit, 5, 6, ECR_NAK_RECEIVED, ecr::NakBit | ecr::ChecksumBit},
        {"bad checksum", 1, 0, 5, 6, ECR_CHECKSUM_ERROR, ecr::ChecksumBit},
        {"sums compared as whole 32-bit values", 1, 0, 0x100004A7, 0x4A7, ECR_CHECKSUM_ERROR, ecr::ChecksumBit},
        {"good answer", 1, 0, 0x4A7, 0x4A7, ECR_DEVICE_FLAGS, 0},
        {"other receiver bits are not consulted", 1, 2, 0x4A7, 0x4A7, ECR_DEVICE_FLAGS, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ecr::ResetLibraryState();
        Sent(PlainCmd);
        // With all status bits set, a link outcome that failed to suppress the device flags would
        // show in the comparison.
        Received("a;", AllBits);
        Link.Idle = c.idle;
        Link.LinkErrors = c.linkErrorsBefore;
        // One row uses 0x100004A7 against 0x4A7: the low 16 bits agree, so a comparison narrowed
        // to four hex digits would wrongly accept it.
        Link.RxSum = c.sum;
        Link.RxChecksum = c.checksum;
        ecr::DecodeAnswer();
        EXPECT_EQ(Hex(Link.CmdResult.Status), Hex(c.status));
        EXPECT_EQ(Link.LinkErrors, c.linkErrorsAfter);
        EXPECT_EQ(Fields(), Strings{"a"}) << "the data is decoded whatever the outcome";
    }
}

// An ETX that ends a frame before its checksum leaves sums that may agree by chance
// (both zero after load, or both the last answer's): it is still no good answer.
TEST_F(DecodeAnswer, FrameEndedEarlyIsAChecksumErrorEvenWhenTheSumsAgree) {
    Sent(PlainCmd);
    Received("a;", AllBits);
    // The one change from a good answer. The sums still agree, so this field alone must turn the
    // outcome into a checksum error.
    Link.RxFrameWhole = 0;
    ecr::DecodeAnswer();
    EXPECT_EQ(Hex(Link.CmdResult.Status), Hex(ECR_CHECKSUM_ERROR));
    EXPECT_EQ(Fields(), Strings{"a"});
}

// ---- answer copy, fix-ups and fields --------------------------------------------------

TEST_F(DecodeAnswer, FixUpsChosenByTheCodeSent) {
    // Codes 0x32 and 0x35 insert a comma after the first character if there are at least two, so
    // "12;34;" becomes "1,2;34;". Code 0x3E overwrites the ninth character with a comma. Code 0x5A
    // turns spaces into commas within the first 20 characters: in the long row the space at index
    // 19 changes and the one at index 21 stays. The fix-up runs before the split, so "1;" gives
    // the field "1,".
    const struct {
        std::int32_t cmd;
        const char* data;
        Strings fields;
    } cases[] = {
        {0x32, "12;34;", {"1,2", "34"}},
        {0x32, "7", {"7"}},  // one character: no fix-up
        {0x32, "1;", {"1,"}},
        {0x35, "ab;c", {"a,b", "c"}},
        {0x3E, "ABCDEFGHIJ;K;", {"ABCDEFGH,J", "K"}},
        {0x3E, "ABCDEFGHI", {"ABCDEFGH,"}},
        {0x3E, "ABCDEFGH", {"ABCDEFGH"}},  // no ninth character
        {0x3E, "AB;", {"AB"}},
        {0x5A, "1 2 3;4 5;", {"1,2,3", "4,5"}},
        {0x5A, "a b c d e f g h i j k l", {"a,b,c,d,e,f,g,h,i,j,k l"}},  // only the first 20
        {0x5A, " ", {" "}},
        {0x132, "12;34;", {"12", "34"}},  // its frame carries 0x32, but the code is another
        {0x13E, "ABCDEFGHIJ", {"ABCDEFGHIJ"}},
        {0x15A, "1 2", {"1 2"}},
        {PlainCmd, "1 2;ABCDEFGHIJ", {"1 2", "ABCDEFGHIJ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << c.cmd << " data \"" << c.data << '"');
        ecr::ResetLibraryState();
        Decode(c.cmd, c.data);
        EXPECT_EQ(Fields(), c.fields);
        // The answer is copied before the fix-up edits RxData in place; the other order would show
        // the inserted commas here.
        EXPECT_STREQ(Link.CmdResult.Answer, c.data) << "Answer shows the data as it arrived";
    }
}

// A closing semicolon adds no field, and an empty field in the middle is kept. Runs of semicolons
// at the end have results of their own: "a;;b" has an empty second field, but "a;;" is the single
// field "a;" and "a;b;;" is just "a" and "b". A plain split at each semicolon would not give these
// rows.
TEST_F(DecodeAnswer, SplitAtSemicolons) {
    const struct {
        const char* data;
        Strings fields;
    } cases[] = {
        {"a;b;c;", {"a", "b", "c"}},
        {"a;b;c", {"a", "b", "c"}},
        {"a", {"a"}},
        {";", {""}},
        {"a;;b", {"a", "", "b"}},
        {";a", {"", "a"}},
        {"a;b;;", {"a", "b"}},
        {"a;;", {"a;"}},
        {";;", {";"}},
        {"a;;;", {"a", ""}},
        {"a;b;;;", {"a", "b;"}},
        {"12;", {"12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.data << '"');
        ecr::ResetLibraryState();
        Decode(PlainCmd, c.data);
        EXPECT_EQ(Fields(), c.fields);
        // The split works in place: entries point into RxData and the semicolons become
        // terminators, so nothing is allocated and the next answer overwrites the texts.
        EXPECT_EQ(+Link.CmdResult.Fields[0], Link.RxData);
        ExpectUnusedFieldsNull();
    }
}

// Numbered(3) gives "1;2;3;", with a closing semicolon.
std::string Numbered(int count) {
    std::string data;
    for (int i = 1; i <= count; ++i) data += std::to_string(i) + ';';
    return data;
}

// The record has 20 entries: after 19 cuts, the last entry holds the rest unsplit.
TEST_F(DecodeAnswer, MoreThanTwentyFields) {
    // In the last row 19 of the 206 semicolons are used up as cuts, which leaves 187 of them and
    // the "x" in entry 20.
    const struct {
        std::string data;
        std::int32_t count;
        std::string last;
    } cases[] = {
        {Numbered(19), 19, "19"},
        {Numbered(20), 20, "20"},
        {Numbered(21), 20, "20;21"},
        {Numbered(25), 20, "20;21;22;23;24;25"},
        {Numbered(25) + ";", 20, "20;21;22;23;24;25"},
        {Numbered(25).substr(0, Numbered(25).size() - 1), 20, "20;21;22;23;24;25"},
        {std::string(206, ';') + "x", 20, std::string(187, ';') + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        ecr::ResetLibraryState();
        Decode(PlainCmd, c.data);
        // Must stop the test on a mismatch, because the count is used as an index on the next
        // line.
        ASSERT_EQ(+Link.CmdResult.FieldCount, c.count);
        EXPECT_EQ(std::string(Link.CmdResult.Fields[c.count - 1]), c.last);
        // The row made of semicolons has empty fields where the numbered rows have their position.
        const bool numbered = c.data[0] != ';';
        for (std::int32_t i = 0; i + 1 < c.count; ++i) {
            EXPECT_EQ(std::string(Link.CmdResult.Fields[i]), numbered ? std::to_string(i + 1) : "") << "entry " << i;
        }
    }
}

// The lengths lie on both sides of the 128-character limit of the copy and end with a long answer.
// Code 0x32 is used because it lengthens the data: 207 characters become 208 with the comma, and
// RxData has to hold those and the NUL.
TEST_F(DecodeAnswer, AnswerHoldsTheFirst128Characters) {
    for (std::size_t length : {1u, 2u, 127u, 128u, 129u, 207u}) {
        SCOPED_TRACE(testing::Message() << length << " characters");
        std::string data;
        // The letters depend on the position, so a dropped or shifted character changes the text.
        // No semicolon occurs, so the result stays one field.
        for (std::size_t i = 0; i < length; ++i) data += static_cast<char>('A' + i % 26);
        ecr::ResetLibraryState();
        Decode(0x32, data);
        EXPECT_EQ(std::string(Link.CmdResult.Answer), data.substr(0, 128));
        // Index 128 is the terminator's place, behind the 128 characters that may be copied.
        EXPECT_EQ(Link.AnswerCopy[128], '\0');
        const std::string fixed = length < 2 ? data : data.substr(0, 1) + "," + data.substr(1);
        EXPECT_EQ(Fields(), Strings{fixed});
    }
}

TEST_F(DecodeAnswer, ShorterAnswerEndsTheLongerCopyBeforeIt) {
    // No reset between the two calls: the second copy must write its own NUL at index 3, or the
    // old "x" characters would follow "ab;".
    Decode(PlainCmd, std::string(150, 'x'));
    Decode(PlainCmd, "ab;");
    EXPECT_STREQ(Link.CmdResult.Answer, "ab;");
}

// With empty data only FieldCount changes. The pointers stay, so a reader must go by the count and
// not by null entries. Entry 0 reads as empty because the new terminator fell on the first byte of
// RxData; entry 1 points two bytes further, where "bc" is untouched.
TEST_F(DecodeAnswer, EmptyDataKeepsTheFields) {
    Decode(PlainCmd, "a;bc;d;");
    char* before[20];
    std::memcpy(before, Link.CmdResult.Fields, sizeof before);

    Decode(PlainCmd, "");
    EXPECT_EQ(+Link.CmdResult.FieldCount, 0);
    EXPECT_EQ(0, std::memcmp(before, Link.CmdResult.Fields, sizeof before));
    EXPECT_STREQ(Link.CmdResult.Fields[0], "") << "the first entry reads as the empty data";
    EXPECT_STREQ(Link.CmdResult.Fields[1], "bc");
    EXPECT_STREQ(Link.CmdResult.Answer, "");
}

// The pairs are compared as addresses, not as text. The caller owns none of these strings, and
// their contents change with later exchanges.
TEST_F(DecodeAnswer, RecordPointsIntoTheLibrarysStorage) {
    const struct {
        std::int32_t cmd;
    } cases[] = {{0x20}, {0x70}, {0x65}, {0x120}, {-1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << c.cmd);
        ecr::ResetLibraryState();
        Link.CmdResult.Reserved = 0x55;  // nothing may write it
        Decode(c.cmd, "a;");
        EXPECT_EQ(+Link.CmdResult.Description, CmdDescription(c.cmd));
        EXPECT_EQ(+Link.CmdResult.Request, Link.LastData);
        EXPECT_EQ(+Link.CmdResult.Answer, Link.AnswerCopy);
        EXPECT_EQ(+Link.CmdResult.Command, c.cmd);
        EXPECT_EQ(+Link.CmdResult.Reserved, 0x55);
    }
    // A command that its entry point sends although it has no text.
    EXPECT_STREQ(CmdDescription(0x70), CmdDescription(0x2A));
}

// ---- answers that ended early, and stale buffers ---------------------------------

TEST_F(DecodeAnswer, PrefixNeverRunsPastItsField) {
    // The count in rxPrefixLen matters only while the state is InPrefix; otherwise the prefix ends
    // at its NUL. In both cases at most 19 characters are taken, so the 20-byte field keeps a
    // terminator.
    const struct {
        const char* what;
        const char* rxPrefix;  // up to 20 bytes, NUL-terminated or not
        std::int32_t rxState;
        std::uint32_t rxPrefixLen;
        const char* prefix;
    } cases[] = {
        {"whole prefix", "PRN", ecr::AwaitSoh, 0, "PRN"},
        {"20 characters, no terminator", "ABCDEFGHIJKLMNOPQRST", ecr::AwaitSoh, 0, "ABCDEFGHIJKLMNOPQRS"},
        {"cut inside the prefix", "PQSTALE", ecr::InPrefix, 2, "PQ"},
        {"cut before the first character", "STALE", ecr::InPrefix, 0, ""},
        {"cut, count past the field", "ABCDEFGHIJKLMNOPQRST", ecr::InPrefix, 1000, "ABCDEFGHIJKLMNOPQRS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ecr::ResetLibraryState();
        Sent(PlainCmd);
        // Copies the NUL where it fits. With 20 characters it does not, and the decoder must find
        // its own end.
        std::memcpy(Link.RxPrefix, c.rxPrefix, std::min<std::size_t>(std::strlen(c.rxPrefix) + 1, 20));
        Link.RxState = c.rxState;
        Link.RxPrefixLen = c.rxPrefixLen;
        // The decoder has to overwrite the whole field: any "#" left behind the text would show in
        // the comparison.
        std::memset(Link.CmdResult.Prefix, '#', sizeof Link.CmdResult.Prefix);
        ecr::DecodeAnswer();
        // Built with an explicit length, so that the bytes after the first NUL are compared too.
        const std::string prefix(Link.CmdResult.Prefix, sizeof Link.CmdResult.Prefix);
        const std::string expected = c.prefix;
        EXPECT_EQ(prefix, expected + std::string(20 - expected.size(), '\0'));
    }
}

// The receiver ends the data with its terminator only when the whole of it has come.
TEST_F(DecodeAnswer, DataCutOffEndsAfterTheBytesThatArrived) {
    // The text ends at the first NUL or after rxCount bytes, whichever comes first. In the first
    // row the buffer reads "ab;cANSWER;..." and the count of 4 cuts it after "c"; in the last row
    // the NUL at index 0 wins over a count of 5.
    const struct {
        const char* what;
        std::string arrived;  // at the start of RxData, without terminator
        std::int32_t rxState;
        std::uint8_t rxCount;
        Strings fields;
    } cases[] = {
        {"silence inside the data", "ab;c", ecr::InData, 4, {"ab", "c"}},
        {"one byte came", "a", ecr::InData, 1, {"a"}},
        {"no byte of this answer came (the exchange emptied the data)", "", ecr::InData, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ecr::ResetLibraryState();
        Sent(PlainCmd);
        std::strcpy(Link.RxData, "OLD;ANSWER;STILL;HERE");
        // This is the state in which the exchange leaves the buffer before any byte arrives. The
        // first data byte overwrites this NUL, and then only the count marks the end.
        Link.RxData[0] = '\0';
        std::memcpy(Link.RxData, c.arrived.data(), c.arrived.size());
        Link.RxState = c.rxState;
        Link.RxCount = c.rxCount;
        // Longer than what arrived, so the text would run on into the old answer if its end were
        // taken from this field.
        Link.RxLength = 20;
        ecr::DecodeAnswer();
        EXPECT_EQ(+Link.CmdResult.Status, ECR_NO_ANSWER);
        EXPECT_EQ(std::string(Link.CmdResult.Answer), c.arrived);
        EXPECT_EQ(Fields(), c.fields);
    }
}

// Whatever the buffer holds, the text ends inside RxData and nothing past it changes.
TEST_F(DecodeAnswer, NeverReadsOrWritesPastTheData) {
    // One plain code and one of each kind of fix-up, since each kind edits the buffer differently.
    const std::int32_t cmds[] = {PlainCmd, 0x32, 0x3E, 0x5A};
    const struct {
        std::int32_t rxState;
        std::uint8_t rxCount;
    } receivers[] = {{ecr::AwaitSoh, 4}, {ecr::InData, 255}};
    for (std::int32_t cmd : cmds) {
        for (const auto& r : receivers) {
            SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << cmd << ", state " << r.rxState);
            ecr::ResetLibraryState();
            Sent(cmd);
            // Fills the buffer to its last byte without any NUL. The spaces give 0x5A something to
            // replace and every seventh byte is a semicolon, so the split reaches its limit of 20
            // entries.
            for (std::size_t i = 0; i < ecr::RxDataSize; ++i) Link.RxData[i] = (i % 7 == 6) ? ';' : ' ';
            Link.RxState = r.rxState;
            Link.RxCount = r.rxCount;
            // Recognisable values in the other receiver fields, which must come out unchanged.
            Link.RxLength = 0xA5;
            Link.RxSum = 0x11111111;
            Link.RxChecksum = 0x22222222;
            Link.RxPrefixLen = 0x33;
            ecr::DecodeAnswer();

            EXPECT_EQ(Link.RxLength, 0xA5);
            EXPECT_EQ(Link.RxSum, 0x11111111u);
            EXPECT_EQ(Link.RxChecksum, 0x22222222u);
            EXPECT_EQ(Link.RxCount, r.rxCount);
            EXPECT_EQ(Link.RxPrefixLen, 0x33u);
            EXPECT_EQ(Link.AnswerCopy[128], '\0');
            EXPECT_EQ(std::strlen(Link.CmdResult.Answer), 128u);
            // Fatal, because the count bounds the loop below, which would otherwise read past the
            // array of entries.
            ASSERT_GE(+Link.CmdResult.FieldCount, 1);
            ASSERT_LE(+Link.CmdResult.FieldCount, 20);
            const char* end = Link.RxData + ecr::RxDataSize;
            for (std::int32_t i = 0; i < Link.CmdResult.FieldCount; ++i) {
                const char* field = Link.CmdResult.Fields[i];
                ASSERT_TRUE(field >= Link.RxData && field < end) << "entry " << i;
                // The search is bounded by the end of RxData, so an entry without a terminator
                // fails here and is not read further.
                EXPECT_NE(std::memchr(field, '\0', static_cast<std::size_t>(end - field)), nullptr) << "entry " << i;
            }
        }
    }
}

// ---- through the receiver ---------------------------------------------------------

std::vector<std::uint8_t> AnswerFrame(const std::string& prefix, const std::string& data, const Status6& status) {
    // The second byte announces the length of the data alone, without prefix and separator. It is
    // 0x30 plus the size, so more than 207 characters would overflow the byte.
    std::vector<std::uint8_t> frame = {ecr::SOH, static_cast<std::uint8_t>(0x30 + data.size()), 0x21, 0x21};
    frame.insert(frame.end(), prefix.begin(), prefix.end());
    frame.push_back(';');
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(ecr::EOT);
    frame.insert(frame.end(), status.begin(), status.end());
    frame.push_back(ecr::ENQ);
    std::uint32_t sum = 0;
    // The sum leaves out SOH at index 0 and includes everything up to ENQ. The loop must run
    // before the checksum digits are appended.
    for (std::size_t i = 1; i < frame.size(); ++i) sum += frame[i];
    // Four digits, highest first, each as 0x30 plus its value, so ten becomes 0x3A and not the
    // letter "A". A sum of 0x4A7 is sent as 0x30 0x34 0x3A 0x37.
    for (int shift = 12; shift >= 0; shift -= 4) frame.push_back(static_cast<std::uint8_t>(0x30 + ((sum >> shift) & 0xF)));
    frame.push_back(ecr::ETX);
    return frame;
}

// An exchange without its port: the answer's bytes in place of the line.
void Exchanged(std::int32_t cmd, const std::vector<std::uint8_t>& bytes) {
    // BeginExchange must come first: it records the command, whose code later chooses the fix-up,
    // and it empties the old data. EndExchange leaves the decoded record.
    ecr::BeginExchange(cmd, "1;");
    for (std::uint8_t byte : bytes) ecr::FeedAnswerByte(byte);
    ecr::EndExchange();
}

TEST_F(DecodeAnswer, AnswersTakenApartByTheReceiver) {
    Link.Idle = 1;
    // The bytes ahead of SOH must not disturb the answer that follows them.
    std::vector<std::uint8_t> bytes = {ecr::SYN, ecr::SYN};
    // Of the six status bytes only the second has a bit besides bit 7. That bit gives the one
    // expected flag, and the byte is stored as 0x01.
    const auto frame = AnswerFrame("P", "123456;78;", {0x80, 0x81, 0x80, 0x80, 0x80, 0x80});
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    Exchanged(0x32, bytes);
    EXPECT_EQ(Hex(Link.CmdResult.Status), Hex(ECR_S1_B0));
    EXPECT_STREQ(Link.CmdResult.Prefix, "P");
    EXPECT_STREQ(Link.CmdResult.Answer, "123456;78;");
    EXPECT_EQ(Fields(), (Strings{"1,23456", "78"}));
    EXPECT_EQ(+Link.CmdResult.StatusBytes[1], 0x01);

    // The next answer stops after two of its five data bytes; the earlier answer's
    // text is still in the buffer behind them.
    const auto whole = AnswerFrame("Q", "ab;cd", Quiet);
    // Eight bytes are SOH, the length, two more header bytes, "Q", the separator and "ab". The
    // prefix is therefore complete while the data is not.
    Exchanged(PlainCmd, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8));
    // Makes sure that the cut fell inside the data, since the checks below mean nothing in another
    // state.
    ASSERT_EQ(Link.RxState, ecr::InData);
    EXPECT_EQ(Hex(Link.CmdResult.Status), Hex(ECR_NO_ANSWER));
    EXPECT_STREQ(Link.CmdResult.Answer, "ab");
    EXPECT_EQ(Fields(), Strings{"ab"});
    EXPECT_STREQ(Link.CmdResult.Prefix, "Q");
}

// ---- the record as a caller in another language reads it -------------------------

template <typename T>
T ReadAt(const unsigned char* raw, std::size_t offset) {
    // Copied bytewise, because the offsets of a packed record need not suit the alignment of T.
    T value;
    std::memcpy(&value, raw + offset, sizeof value);
    return value;
}

// Byte offsets of the record's members from its start. They are a contract with callers that do
// not compile the header, so moving or padding a member breaks them even if this library still
// builds.
struct Layout {
    std::size_t size, fieldCount, command, reserved, status, description, request, answer, prefix, fields,
        statusBytes;
};
constexpr Layout Layout32 = {134, 0, 4, 8, 12, 16, 20, 24, 28, 48, 128};
// Only the pointers grow: three of them before the prefix move it from 28 to 40, and 20 entries of
// 8 bytes from offset 60 end at 220. With six status bytes that makes 226, without padding.
constexpr Layout Layout64 = {226, 0, 4, 8, 12, 16, 24, 32, 40, 60, 220};
constexpr Layout Record = sizeof(void*) == 4 ? Layout32 : Layout64;
static_assert(sizeof(::CmdResult) == Record.size);

TEST_F(DecodeAnswer, RecordReadByItsOffsets) {
    // The four bytes of this code all differ, so a read at a wrong offset cannot give the same
    // value by chance.
    Sent(0x12345678);
    std::strcpy(Link.LastData, "req;");
    // Bit 0 of byte 0 gives 0x01, bit 1 of byte 1 gives 0x20, and the last byte gives 0x00EC4000,
    // together 0x00EC4021.
    Received("a;bb;ccc;", {0xC1, 0x42, 0x40, 0x40, 0x40, 0x7F});
    // Replaces the one-letter prefix that Received has just stored, so it has to follow that call.
    std::strcpy(Link.RxPrefix, "PFX");
    ecr::DecodeAnswer();

    const auto* raw = reinterpret_cast<const unsigned char*>(&Link.CmdResult);
    EXPECT_EQ(ReadAt<std::int32_t>(raw, Record.fieldCount), 3);
    EXPECT_EQ(ReadAt<std::int32_t>(raw, Record.command), 0x12345678);
    EXPECT_EQ(ReadAt<std::int32_t>(raw, Record.reserved), 0);
    EXPECT_EQ(Hex(ReadAt<std::uint32_t>(raw, Record.status)), Hex(0x00EC4021));
    EXPECT_EQ(ReadAt<const char*>(raw, Record.description), CmdDescription(0x12345678));
    EXPECT_STREQ(ReadAt<const char*>(raw, Record.request), "req;");
    EXPECT_STREQ(ReadAt<const char*>(raw, Record.answer), "a;bb;ccc;");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + Record.prefix), 20), std::string("PFX") + std::string(17, '\0'));
    const char* expected[] = {"a", "bb", "ccc"};
    for (std::size_t i = 0; i < 20; ++i) {
        // The step is the pointer size of the build, which is what a caller must use to walk the
        // entries.
        const char* field = ReadAt<const char*>(raw, Record.fields + i * sizeof(void*));
        if (i < 3) {
            EXPECT_STREQ(field, expected[i]) << "entry " << i;
        } else {
            // Entries past the count are null here because the fixture reset the library and this
            // is the first answer.
            EXPECT_EQ(field, nullptr) << "entry " << i;
        }
    }
    const unsigned char statusBytes[6] = {0x41, 0x42, 0x40, 0x40, 0x40, 0x7F};
    EXPECT_EQ(0, std::memcmp(raw + Record.statusBytes, statusBytes, 6));
}

}  // namespace
