// The record as ecrctl prints it: flag names, the masked request, JSON strings, the two
// layouts and the exit code.
#include <gtest/gtest.h>

#include <string>

#include "ecrlink/ecrlink.h"
#include "tools/calls/record_print.h"

namespace {

using Names = std::vector<std::string>;

// A status word becomes a list with one entry for each set bit. The order is fixed by status byte
// and then bit, not by how the caller combined them: S4.B5 | S5.B5 | S2.B3 lists S2.B3 first. A
// bit without a name is kept as its own eight-digit hex mask, so 0x80008000 gives two entries and
// nothing set is dropped.
TEST(Flags, NamedByTheirMeaningOrTheirBit) {
    struct Case {
        std::uint32_t Status;
        Names Expected;
    };
    const Case cases[] = {
        {0, {}},
        {ECR_NO_ANSWER, {"NoAnswer"}},
        {ECR_NAK_RECEIVED, {"NakReceived"}},
        {ECR_CHECKSUM_ERROR, {"ChecksumError"}},
        {ECR_S0_B0 | ECR_S0_B4, {"S0.B0", "S0.B4"}},
        {ECR_S0_B5, {"S0.B5"}},
        {ECR_S4_B5 | ECR_S5_B5 | ECR_S2_B3, {"S2.B3", "S4.B5", "S5.B5"}},
        {0x00008000u | 0x80000000u, {"0x00008000", "0x80000000"}},
        {ECR_DEVICE_FLAGS, {"S0.B0", "S0.B1", "S0.B2", "S0.B4", "S0.B5", "S1.B0", "S1.B1",
                            "S1.B2", "S1.B3", "S1.B4", "S1.B5", "S2.B0", "S2.B3", "S2.B5",
                            "S4.B0", "S4.B2", "S4.B3", "S4.B4", "S4.B5", "S5.B0", "S5.B1",
                            "S5.B2", "S5.B3", "S5.B4", "S5.B5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        EXPECT_EQ(ecrtools::FlagNames(c.Status), c.Expected);
    }
}

// For command 0x2B the first field stays and what follows is replaced by a constant three masks,
// whatever its shape. A password containing semicolons therefore gives the same output as a plain
// one, and empty passwords look like set ones. Without a semicolon the whole text is masked, since
// nothing marks where the first field ends; an empty request stays empty.
TEST(Request, PasswordsAreNeverShown) {
    struct Case {
        // Wider than the byte that is sent, so the masking has to compare the low byte: 0x12B &
        // 0xFF is 0x2B and must be masked too.
        std::int32_t Command;
        const char* Request;
        const char* Shown;
    };
    const Case cases[] = {
        {0x2B, "1;p2;p3;p4;", "1;***;***;***;"},
        {0x2B, "1;pass;word;with;semicolons;", "1;***;***;***;"},
        {0x2B, ";;;;", ";***;***;***;"},
        {0x2B, "secret", "***"},
        {0x2B, "", ""},
        {0x12B, "1;p2;p3;p4;", "1;***;***;***;"},  // only the low byte travels
        {0x2A, "1;p2;p3;p4;", "1;p2;p3;p4;"},
        {0x20, "1;010224;235959;", "1;010224;235959;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Request);
        EXPECT_EQ(ecrtools::ShownRequest(c.Command, c.Request), c.Shown);
    }
}

TEST(Json, StringsAreEscaped) {
    struct Case {
        std::string Text;
        bool Raw;
        const char* Json;
    };
    const Case cases[] = {
        {"plain", false, "\"plain\""},
        {"", false, "\"\""},
        {"a\"b\\c/", false, "\"a\\\"b\\\\c/\""},
        {"\b\f\n\r\t", false, "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1F\x7F", 3), false, "\"\\u0001\\u001f\x7F\""},
        {std::string("a\0b", 3), false, "\"a\\u0000b\""},
        {"Команда", false, "\"Команда\""},
        {"\xCA\xEE", true, "\"\\u00ca\\u00ee\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Json);
        EXPECT_EQ(ecrtools::JsonString(c.Text, c.Raw), c.Json);
    }
}

// A record as the library leaves it after an answer with two fields.
class Printed : public ::testing::Test {
protected:
    void SetUp() override {
        record.FieldCount = 2;
        record.Command = 0x2B;
        // The word agrees with the bytes set below: 0x01 in the first byte is S0.B0 and 0x08 in
        // the second is S1.B3. Together they are 0x81, printed as 129 in JSON.
        record.Status = ECR_S0_B0 | ECR_S1_B3;
        // Windows-1251 bytes, which the tests that are not raw expect back as UTF-8.
        record.Description = "\xCA\xEE\xEC\xE0\xED\xE4\xE0 2Bh";
        record.Request = "1;pw;pw;pw;";
        record.Answer = "P;\xCE\xCA;a\tb;";
        std::snprintf(record.Prefix, sizeof record.Prefix, "P");
        // The record only points at these buffers, so they are fixture members that live as long
        // as it does.
        record.Fields[0] = field0;
        record.Fields[1] = field1;
        const std::uint8_t status[6] = {0x01, 0x08, 0x00, 0x7F, 0x00, 0x00};
        std::copy(status, status + 6, record.StatusBytes);
    }

    char field0[8] = "\xCE\xCA";
    char field1[8] = "a\tb";
    CmdResult record = {};
};

TEST_F(Printed, TextShowsEveryPartOfTheRecord) {
    // Control characters inside a value are shown as \x09 and the like, so a tab or line break in
    // an answer can't disturb the layout of one item per line.
    EXPECT_EQ(ecrtools::RecordText({"SetModePsw", &record, 0}, false),
              "Call         SetModePsw\n"
              "Command      0x2B\n"
              "Description  Команда 2Bh\n"
              "Status       0x00000081 S0.B0 S1.B3\n"
              "StatusBytes  01 08 00 7F 00 00\n"
              "Request      1;***;***;***;\n"
              "Answer       P;ОК;a\\x09b;\n"
              "Prefix       P\n"
              "FieldCount   2\n"
              "Fields[0]    ОК\n"
              "Fields[1]    a\\x09b\n"
              "Error        0 ECR_OK\n");
}

// The object ecrlinkd answers a call with; ecrctl prints it with its older keys beside it.
TEST_F(Printed, JsonIsTheServicesRecordAndEcrctlKeepsItsOlderKeys) {
    // The object's keys come out in alphabetical order, so the whole dump can be compared as one
    // string.
    EXPECT_EQ(ecrtools::RecordObject({"SetModePsw", &record, 0}, false).dump(),
              "{\"answer\":\"P;ОК;a\\tb;\",\"call\":\"SetModePsw\",\"command\":43,\"description\":\"Команда 2Bh\","
              "\"error_word\":0,\"error_word_name\":\"ECR_OK\",\"fields\":[\"ОК\",\"a\\tb\"],\"prefix\":\"P\","
              "\"request\":\"1;***;***;***;\",\"status\":{\"flags\":[\"S0.B0\",\"S1.B3\"],\"word\":129},"
              "\"status_bytes\":[1,8,0,127,0,0]}");
    // The same object plus error, field_count and a top-level flags list, which repeat error_word,
    // the length of fields and status.flags. A newline ends it, unlike the bare dump.
    EXPECT_EQ(ecrtools::RecordJson({"SetModePsw", &record, 0}, false),
              "{\"answer\":\"P;ОК;a\\tb;\",\"call\":\"SetModePsw\",\"command\":43,\"description\":\"Команда 2Bh\","
              "\"error\":0,\"error_word\":0,\"error_word_name\":\"ECR_OK\",\"field_count\":2,"
              "\"fields\":[\"ОК\",\"a\\tb\"],\"flags\":[\"S0.B0\",\"S1.B3\"],\"prefix\":\"P\","
              "\"request\":\"1;***;***;***;\",\"status\":{\"flags\":[\"S0.B0\",\"S1.B3\"],\"word\":129},"
              "\"status_bytes\":[1,8,0,127,0,0]}\n");
}

TEST_F(Printed, RawKeepsTheBytes) {
    const std::string text = ecrtools::RecordText({"send", &record, std::nullopt}, true);
    EXPECT_NE(text.find("Fields[0]    \xCE\xCA\n"), std::string::npos) << text;
    // An error word of nullopt means the call has none, which differs from 0: zero prints "0
    // ECR_OK", nullopt leaves the line out.
    EXPECT_EQ(text.find("Error"), std::string::npos) << "send has no error word";
    const std::string json = ecrtools::RecordJson({"send", &record, std::nullopt}, true);
    EXPECT_NE(json.find("\"fields\":[\"\\u00ce\\u00ca\""), std::string::npos) << json;
    // The closing quote matters: without it the search would also match error_word.
    EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
}

TEST_F(Printed, ARecordBeforeAnyAnswerHasNoTexts) {
    // Value-initialised, so its text pointers are null; they must print as an empty value after
    // the padded label.
    const CmdResult empty = {};
    const std::string text = ecrtools::RecordText({"send", &empty, std::nullopt}, false);
    EXPECT_NE(text.find("Request      \n"), std::string::npos) << text;
    EXPECT_NE(text.find("FieldCount   0\n"), std::string::npos) << text;
}

TEST_F(Printed, NoMoreThanTheTwentyFieldsOfTheRecord) {
    char f[] = "f";
    for (std::size_t i = 0; i < 20; ++i) record.Fields[i] = f;  // no references into the packed record
    // The count is limited when printing: 207 still stops at Fields[19], and a negative count
    // below prints no fields. Reading by the count alone would run past the array.
    record.FieldCount = 207;
    const std::string text = ecrtools::RecordText({"GetBillTable", &record, 0}, false);
    EXPECT_NE(text.find("Fields[19]"), std::string::npos);
    EXPECT_EQ(text.find("Fields[20]"), std::string::npos);
    record.FieldCount = -1;
    EXPECT_EQ(ecrtools::RecordText({"GetBillTable", &record, 0}, false).find("Fields["), std::string::npos);
}

TEST_F(Printed, NothingSentShowsOnlyTheErrorWord) {
    // The error word decides, not the pointer: a filled record is ignored just like a null one, so
    // its data can't be mistaken for this call's. The casts give both list elements one type,
    // which the loop's braced list needs.
    for (const CmdResult* r : {static_cast<const CmdResult*>(nullptr), static_cast<const CmdResult*>(&record)}) {
        EXPECT_EQ(ecrtools::RecordText({"PrintEAN13Code", r, ECR_ERR_BAD_EAN13}, false),
                  "Call         PrintEAN13Code\n"
                  "Error        -100 ECR_ERR_BAD_EAN13, nothing was sent\n");
        EXPECT_EQ(ecrtools::RecordObject({"PrintEAN13Code", r, ECR_ERR_BAD_EAN13}, false).dump(),
                  "{\"call\":\"PrintEAN13Code\",\"error_word\":-100,\"error_word_name\":\"ECR_ERR_BAD_EAN13\"}");
        EXPECT_EQ(ecrtools::RecordJson({"PrintEAN13Code", r, ECR_ERR_BAD_EAN13}, false),
                  "{\"call\":\"PrintEAN13Code\",\"error\":-100,\"error_word\":-100,"
                  "\"error_word_name\":\"ECR_ERR_BAD_EAN13\",\"sent\":false}\n");
    }
}

// The data was recorded, not written: the record is shown with what was wrong in words.
TEST_F(Printed, AControlByteInTheDataIsNamedInWords) {
    record.Command = 0x61;
    record.Status = ECR_NO_ANSWER;
    record.FieldCount = 0;
    const struct {
        const char* Request;
        const char* Byte;
    } cases[] = {{"1;\x01(~\xA1" "1;0;\x05" "0223\x03;", "0x01"}, {"1;a\x16" "b\x03;", "0x16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Byte);
        record.Request = c.Request;
        const std::string text = ecrtools::RecordText({"PrintText", &record, ECR_ERR_CONTROL_BYTE}, false);
        // The leading newline pins Error to the start of a line.
        EXPECT_NE(text.find(std::string("\nError        -103 ECR_ERR_CONTROL_BYTE: the command data holds a control byte (") +
                            c.Byte + ") that the line would take for framing; nothing was sent\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Status       0x04000000 NoAnswer\n"), std::string::npos) << text;
    }
    EXPECT_EQ(ecrtools::ControlByteText("1;a\tb\x02\x1B;"), "") << "only the six framing bytes";
    // 219 characters and the 0x03 make 220 bytes. At that length no control byte is named, even
    // though one is present.
    EXPECT_EQ(ecrtools::ControlByteText(std::string(219, 'x') + "\x03"), "") << "over one frame: the length rule";
}

// Either cause is enough for exit code 1: one of the three link flags, or an error word that is
// present and not zero. Device flags alone leave it at 0, as does a missing error word.
TEST_F(Printed, ExitCodeIsOneForALinkFlagOrAnErrorWord) {
    struct Case {
        std::uint32_t Status;
        std::optional<std::int32_t> Err;
        int Exit;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, std::nullopt, 0},
        {ECR_DEVICE_FLAGS, 0, 0},  // the register answered: its state is not a link failure
        {ECR_NO_ANSWER, 0, 1},
        {ECR_NAK_RECEIVED, std::nullopt, 1},
        {ECR_CHECKSUM_ERROR, 0, 1},
        {0, ECR_ERR_DATA_TOO_LONG, 1},
        {0, ECR_ERR_BAD_EAN13, 1},
        {0, ECR_ERR_NOT_FINITE, 1},
        {ECR_NO_ANSWER, ECR_ERR_CONTROL_BYTE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        record.Status = c.Status;
        EXPECT_EQ(ecrtools::ExitCodeOf({"x", &record, c.Err}), c.Exit);
    }
    // With nothing sent there may be no record, so the error word has to settle the result without
    // reading a status.
    EXPECT_EQ(ecrtools::ExitCodeOf({"x", nullptr, ECR_ERR_BAD_EAN13}), 1);
}

TEST(Listing, EveryCallWithItsParameters) {
    const std::string text = ecrtools::ListText(false);
    // Names are padded so that the codes start in one column, and the newline in each search
    // proves that no parameter follows the last one listed.
    EXPECT_NE(text.find("SetHeaderFooter                0x22 s1:text i1:integer s2:text i2:integer\n"), std::string::npos);
    EXPECT_NE(text.find("SaleArticle                    0x64 s1:text i1:integer x1:amount x2:amount\n"), std::string::npos);
    EXPECT_NE(text.find("GetCashAcceptorIdentification  0xB6 s1:text\n"), std::string::npos);
    const std::string json = ecrtools::ListText(true);
    // The JSON listing is one object per line, so the newline count is the number of calls; adding
    // or removing a call changes this figure.
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 92);
    // The code is decimal here, 103 for 0x67, while the text listing prints hex. Parameters keep
    // their call order.
    EXPECT_NE(json.find("{\"call\":\"Total\",\"code\":103,\"kinds\":\"six\",\"parameters\":["
                        "{\"name\":\"s1\",\"kind\":\"text\"},{\"name\":\"i1\",\"kind\":\"integer\"},"
                        "{\"name\":\"x1\",\"kind\":\"amount\"}]}\n"),
              std::string::npos);
}

}  // namespace
