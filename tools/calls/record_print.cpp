/*
 * Renders the outcome of a call as labelled text lines or as JSON, and derives the tools' exit
 * code from the same outcome. Texts from the record are converted from Windows-1251, or with raw
 * kept byte for byte in an escaped form, before they reach a line or a JSON value. RecordText and
 * RecordObject both ask NothingWasSent first, because the record pointer may be null, and read the
 * record only after that. RecordJson builds on RecordObject and then adds the older keys. The
 * functions share no mutable state.
 */
#include "record_print.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "calls/call_table.h"
#include "common/codepage.h"
#include "link/status_flags.h"
#include "link/wire.h"

namespace ecrtools {
namespace {


std::string Hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

// At least two digits, so 5 gives 0x05; a negative code prints as eight digits, which still fits
// the buffer.
std::string CodeHex(std::int32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(code));
    return text;
}

// A string_view built from a null pointer is undefined behaviour, so a null text is turned into an
// empty one here.
std::string_view Text(const char* p) { return p ? std::string_view(p) : std::string_view{}; }

// Terminal text: UTF-8 unless raw, control characters as \xNN so that one field stays
// on one line.
std::string Shown(std::string_view bytes, bool raw) {
    // Conversion comes before escaping. Every byte of a multi-byte UTF-8 character is 0x80 or
    // above, so the control test below cannot split one.
    const std::string text = raw ? std::string(bytes) : Cp1251ToUtf8(bytes);
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The objects keep their keys in the order they are written.
using Json = nlohmann::ordered_json;

// With raw, every byte from 0x80 up stands for the character of the same number, so
// the output stays valid JSON whatever the bytes were.
std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out.push_back(c);
        } else {
            // Two bytes are enough for 0x80 to 0xFF: 0xC0 becomes 0xC3 0x80, which is U+00C0.
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

// Without raw the text is taken as UTF-8 already and passes unchanged, unlike DeviceJson, which
// converts from Windows-1251.
Json JsonValue(std::string_view text, bool raw) { return raw ? Latin1ToUtf8(text) : std::string(text); }

// A device text: Windows-1251, or bytes with raw.
std::string DeviceJson(std::string_view bytes, bool raw) { return raw ? Latin1ToUtf8(bytes) : Cp1251ToUtf8(bytes); }

// With raw every character beyond ASCII is written \u00XX, as the bytes it stands for.
std::string Dumped(const Json& value, bool raw) {
    // The indent of -1 keeps the value on one line, and the replace handler puts U+FFFD for
    // invalid UTF-8 where the default handler would throw.
    return value.dump(-1, ' ', raw, Json::error_handler_t::replace);
}

// A flag of status byte 0: the register refused the command.
constexpr std::uint32_t RefusalFlags = ECR_S0_B0 | ECR_S0_B1 | ECR_S0_B2 | ECR_S0_B4 | ECR_S0_B5;

// A null record decides first; after that only these two error words count. A record that comes
// with ECR_ERR_CONTROL_BYTE is still printed in full, and ErrorWordText reads its Request to name
// the byte.
bool NothingWasSent(const Outcome& o) {
    return o.Record == nullptr ||
           (o.ErrorWord && (*o.ErrorWord == ECR_ERR_BAD_EAN13 || *o.ErrorWord == ECR_ERR_NOT_FINITE));
}

// Gives the number, then the name if there is one, then the reason for a control byte: 0 becomes
// "0 ECR_OK", while a value without a name stays a bare number. A null record leaves the reason
// out.
std::string ErrorWordText(std::int32_t err, const CmdResult* record) {
    const std::string_view name = ErrorWordName(err);
    std::string text = std::to_string(err) + (name.empty() ? "" : " " + std::string(name));
    const std::string why = err == ECR_ERR_CONTROL_BYTE && record ? ControlByteText(Text(record->Request)) : "";
    return why.empty() ? text : text + ": " + why;
}

// Values start in column 14: "Call" is followed by nine spaces, "Description" by two. A label of
// 13 characters or more still gets one space.
void Line(std::string& out, std::string_view label, std::string_view value) {
    out += label;
    out.append(label.size() < 13 ? 13 - label.size() : 1, ' ');
    out += value;
    out += '\n';
}

}  // namespace

// The loops over Fields take their bound from here, so a count of -1 shows nothing and 25 stops at
// 20 instead of reading past the slots.
std::size_t FieldsShown(const CmdResult& r) {
    const std::int32_t count = r.FieldCount;  // a copy: the packed field may be unaligned
    return static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, 20));
}

std::string PrefixOf(const CmdResult& r) {
    // Without a NUL, std::find returns the end of the slot and the whole slot is taken; building a
    // string from the bare pointer would read on beyond it.
    return std::string(r.Prefix, std::find(r.Prefix, r.Prefix + sizeof r.Prefix, '\0'));
}

std::vector<std::string> FlagNames(std::uint32_t status) {
    std::vector<std::string> names;
    // Holds the bits not yet named. Named flags come out first in table order, then each leftover
    // bit on its own as hex, lowest first.
    std::uint32_t rest = status;
    for (const ecr::StatusFlag& f : ecr::StatusFlags) {
        if (status & f.Flag) {
            names.emplace_back(f.Name);
            rest &= ~f.Flag;
        }
    }
    // The unsigned shift pushes the bit out after 0x80000000 and leaves 0, which ends the loop
    // after all 32 bits.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (rest & bit) names.push_back(Hex32(bit));
    }
    return names;
}

std::string_view ErrorWordName(std::int32_t err) {
    switch (err) {
    case ECR_OK: return "ECR_OK";
    case ECR_ERR_BAD_EAN13: return "ECR_ERR_BAD_EAN13";
    case ECR_ERR_DATA_TOO_LONG: return "ECR_ERR_DATA_TOO_LONG";
    case ECR_ERR_NOT_FINITE: return "ECR_ERR_NOT_FINITE";
    case ECR_ERR_CONTROL_BYTE: return "ECR_ERR_CONTROL_BYTE";
    default: return "";
    }
}

std::string ControlByteText(std::string_view data) {
    const auto control = std::find_if(data.begin(), data.end(), [](char c) {
        return ecr::wire::IsControlByte(static_cast<std::uint8_t>(c));
    });
    if (data.size() > ecr::wire::MaxRequestData || control == data.end()) return "";
    char hex[8];
    // The cast to an unsigned byte comes first because a negative char would be sign-extended and
    // print as eight digits.
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<std::uint8_t>(*control)));
    return std::string("the command data holds a control byte (") + hex +
           ") that the line would take for framing; nothing was sent";
}

std::string JsonString(std::string_view text, bool raw) { return Dumped(JsonValue(text, raw), raw); }

std::string RecordText(const Outcome& o, bool raw) {
    std::string out;
    Line(out, "Call", o.Call);
    if (NothingWasSent(o)) {
        Line(out, "Error", ErrorWordText(o.ErrorWord.value_or(0), nullptr) + ", nothing was sent");
        return out;
    }
    const CmdResult& r = *o.Record;
    Line(out, "Command", CodeHex(r.Command));
    Line(out, "Description", Shown(Text(r.Description), raw));
    std::string status = Hex32(r.Status);
    for (const std::string& name : FlagNames(r.Status)) status += " " + name;
    Line(out, "Status", status);
    std::string bytes;
    for (const std::uint8_t b : r.StatusBytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        bytes += (bytes.empty() ? "" : " ") + std::string(hex);
    }
    Line(out, "StatusBytes", bytes);
    // RecordObject passes the request through ShownRequest with the command code too, so text and
    // JSON show the same request.
    Line(out, "Request", Shown(ShownRequest(r.Command, Text(r.Request)), raw));
    Line(out, "Answer", Shown(Text(r.Answer), raw));
    Line(out, "Prefix", Shown(PrefixOf(r), raw));
    Line(out, "FieldCount", std::to_string(r.FieldCount));
    for (std::size_t i = 0; i < FieldsShown(r); ++i)
        Line(out, "Fields[" + std::to_string(i) + "]", Shown(Text(r.Fields[i]), raw));
    if (o.ErrorWord) Line(out, "Error", ErrorWordText(*o.ErrorWord, o.Record));
    return out;
}

// Uses plain nlohmann::json, which sorts its keys, so the order of the assignments below does not
// show in the output, unlike in the objects built with Json.
nlohmann::json RecordObject(const Outcome& o, bool raw) {
    nlohmann::json out;
    out["call"] = std::string(o.Call);
    if (o.ErrorWord) {
        out["error_word"] = *o.ErrorWord;
        out["error_word_name"] = std::string(ErrorWordName(*o.ErrorWord));
    }
    if (NothingWasSent(o)) return out;
    const CmdResult& r = *o.Record;
    // The record is packed: its fields go in as copies, never bound by reference.
    out["command"] = +r.Command;
    out["description"] = DeviceJson(Text(r.Description), raw);
    // Each inner pair starts with a string, which makes nlohmann build an object from this list
    // and not an array.
    out["status"] = {{"word", +r.Status}, {"flags", FlagNames(r.Status)}};
    out["status_bytes"] = nlohmann::json::array();
    for (const std::uint8_t b : r.StatusBytes) out["status_bytes"].push_back(b);
    out["prefix"] = DeviceJson(PrefixOf(r), raw);
    out["fields"] = nlohmann::json::array();
    for (std::size_t i = 0; i < FieldsShown(r); ++i) out["fields"].push_back(DeviceJson(Text(r.Fields[i]), raw));
    out["answer"] = DeviceJson(Text(r.Answer), raw);
    out["request"] = DeviceJson(ShownRequest(r.Command, Text(r.Request)), raw);
    return out;
}

// ecrctl's keys from before its records took the service's shape ("status" was the word
// then), kept beside it for one release.
void AddOldKeys(nlohmann::json& out, const Outcome& o) {
    // Must run after RecordObject on the same outcome: the other branch copies the flags out of
    // the "status" object, which exists only when the record was written.
    if (NothingWasSent(o)) {
        out["sent"] = false;
    } else {
        out["flags"] = out["status"]["flags"];
        out["field_count"] = +o.Record->FieldCount;
    }
    if (o.ErrorWord) out["error"] = *o.ErrorWord;
}

std::string RecordJson(const Outcome& o, bool raw) {
    nlohmann::json out = RecordObject(o, raw);
    AddOldKeys(out, o);
    return out.dump(-1, ' ', raw, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string ErrorJson(std::string_view message) {
    Json out;
    out["error"] = JsonValue(message, false);
    return Dumped(out, false) + "\n";
}

int ExitCodeOf(const Outcome& o, bool strict) {
    // The order matters: the error word can settle the result without a record, and the null check
    // must come before Status is read. With no error word and no link flag, a refusal flag alone
    // gives 0, or 1 with strict.
    if (o.ErrorWord && *o.ErrorWord != ECR_OK) return 1;
    if (o.Record == nullptr) return 1;
    if (o.Record->Status & ECR_LINK_FLAGS) return 1;
    return strict && (o.Record->Status & RefusalFlags) ? 1 : 0;
}

std::string DescriptionText(std::int32_t code, const char* description, bool json, bool raw) {
    if (json) {
        Json out;
        out["code"] = code;
        out["description"] = DeviceJson(Text(description), raw);
        return Dumped(out, raw) + "\n";
    }
    return CodeHex(code) + "  " + Shown(Text(description), raw) + "\n";
}

std::string ListText(bool json) {
    std::string out;
    for (const Call& c : Calls()) {
        const std::vector<std::string> names = ParameterNames(c.Kinds);
        // JSON output is one object per line and not an array, so a reader can parse it line by
        // line.
        if (json) {
            Json entry;
            entry["call"] = std::string(c.Name);
            entry["code"] = c.Code;
            entry["kinds"] = std::string(c.Kinds);
            entry["parameters"] = Json::array();
            for (std::size_t i = 0; i < names.size(); ++i)
                entry["parameters"].push_back(Json{{"name", names[i]}, {"kind", std::string(KindWord(c.Kinds[i]))}});
            out += Dumped(entry, false) + "\n";
            continue;
        }
        std::string line(c.Name);
        // Pads the name so that the code starts in column 32; a name of 31 characters or more is
        // followed by a single space.
        line.append(c.Name.size() < 31 ? 31 - c.Name.size() : 1, ' ');
        line += CodeHex(c.Code);
        for (std::size_t i = 0; i < names.size(); ++i)
            line += " " + names[i] + ":" + std::string(KindWord(c.Kinds[i]));
        out += line + "\n";
    }
    // The extra commands are not table entries, so they appear only in the text list and every
    // JSON line remains a call.
    if (!json) {
        out += "\n"
               "send CODE DATA                 any command code with its data\n"
               "repeat [--new-seq]             the last call of this run again\n"
               "describe CODE                  the description text of a code\n"
               "ean13 S1 NUMBER CODE12         PrintEAN13Code\n"
               "list                           this list\n"
               "script FILE|-                  one call a line\n";
    }
    return out;
}

}  // namespace ecrtools
