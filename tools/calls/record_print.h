// The result record as the tools show it: text for people, one JSON object for programs
// (the same object from ecrctl --json and from ecrlinkd).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/masking.h"
#include "ecrlink/ecrlink.h"

namespace ecrtools {

// What one call left: its name, the record it returned (null when there is none, as from
// PrintEAN13Code refusing a code before any exchange) and its error word, for the calls
// that have one.
struct Outcome {
    std::string_view Call;
    const CmdResult* Record = nullptr;
    std::optional<std::int32_t> ErrorWord;
};

// "NoAnswer", "NakReceived", "ChecksumError", "S0.B0"..., and a bit with no name as hex.
std::vector<std::string> FlagNames(std::uint32_t status);
// How many of the record's Fields hold a field (FieldCount, kept within the 20 slots).
std::size_t FieldsShown(const CmdResult& r);
// The answer's prefix, which is not always NUL-terminated within its slot.
std::string PrefixOf(const CmdResult& r);
// "ECR_ERR_BAD_EAN13" and the like; empty for a value with no name.
std::string_view ErrorWordName(std::int32_t err);
// Why data that fits one frame but holds one of the line's control bytes was not sent,
// naming the first one; empty for any other data.
std::string ControlByteText(std::string_view data);

// A JSON string literal, quotes included. Without raw the text must be UTF-8; with raw
// every byte from 0x80 up is written as the character of the same number, so the
// output stays valid JSON whatever the bytes were.
std::string JsonString(std::string_view text, bool raw);

std::string RecordText(const Outcome& outcome, bool raw);
// The record as one JSON object, as ecrlinkd answers a call: "call"; "error_word" and
// "error_word_name" for a call with an error word; and once anything was sent "command",
// "description", "status" {"word", "flags"}, "status_bytes", "prefix", "fields", "answer"
// and "request". The texts are UTF-8 from Windows-1251, or with raw each byte the
// character of its number.
nlohmann::json RecordObject(const Outcome& outcome, bool raw);
// ecrctl's line: RecordObject with ecrctl's older keys beside it for one release
// ("flags", "field_count", "error", and "sent": false), dumped on one line.
std::string RecordJson(const Outcome& outcome, bool raw);

// One of ecrctl's own messages as a JSON object: {"error":"..."}.
std::string ErrorJson(std::string_view message);

// 0 when the exchange completed; 1 when a link flag is set or the error word is not 0,
// and with strict also when a flag of status byte 0 says the register refused it.
int ExitCodeOf(const Outcome& outcome, bool strict = false);

std::string DescriptionText(std::int32_t code, const char* description, bool json, bool raw);
std::string ListText(bool json);

}  // namespace ecrtools
