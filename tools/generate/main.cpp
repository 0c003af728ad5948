// ecrlink_generate: writes what the other languages and the documents hold of the command
// list (commands/command_list.h), so that a line added there reaches all of them:
//   include/ecrlink/ecrlink.h        the prototypes with their comments
//   exports/ecrlink.def              Name@N
//   bindings/python/ecrlink/_native.py  the export table's rows
//   bindings/python/ecrlink/_commands.pyi  the command methods' stubs (the whole file)
//   bindings/pascal/ecrlink.pas      the declarations
//   docs/api.md                      the call table
// Each file but the stubs is hand-written around one block between marker lines; only
// the block is written. Usage: ecrlink_generate SOURCE_ROOT OUTPUT_ROOT (make generated
// gives the same folder twice; the test writes to a folder of its own and compares).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_data.h"
#include "commands/command_list.h"
#include "common/codepage.h"
#include "ecrlink/ecrlink.h"
#include "generate/notes.h"

namespace {

namespace fs = std::filesystem;
using ecr::CommandEntry;
using ecr::ParamKind;

constexpr std::string_view BeginMarker = "---- generated from commands/command_list.h by make generated";
constexpr std::string_view EndMarker = "---- end of the generated part";

#define ECRGEN_COUNT(name, code, params, text, fields) +1
// PrintEAN13Code and any other line written out on its own stand after a blank line.
constexpr std::size_t SpecialEntryCount = 0 ECR_SPECIAL_ENTRY_POINTS(ECRGEN_COUNT);
#undef ECRGEN_COUNT

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

std::string Hex(std::int32_t code, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(code));
    return text;
}

const ecrgen::DataNote* NoteOf(std::string_view name) {
    for (const ecrgen::DataNote& note : ecrgen::DataNotes) {
        if (note.Name == name) return &note;
    }
    return nullptr;
}

bool HasRule(const CommandEntry& entry) {
    for (const ecr::CommandField& f : entry.Fields()) {
        if (!f.Rule.empty()) return true;
    }
    return false;
}

// What one template item writes for its parameter: "i1", "i1:02", "i1:X2", "x1:.2".
std::string ItemNotation(const ecr::Conversion& item, std::string_view param) {
    const std::string digits = std::to_string(item.Digits);
    switch (item.Form) {
    case ecr::ItemForm::Text: return std::string(param);
    case ecr::ItemForm::Decimal: return std::string(param) + (item.Digits > 1 ? ":0" + digits : "");
    case ecr::ItemForm::Hex: return std::string(param) + ":X" + digits;
    case ecr::ItemForm::Fixed: return std::string(param) + ":." + digits;
    }
    return std::string(param);
}

// The data a line sends, in the header's notation: "s1;i1;x2:.3;x1:.2;". The items are
// read by the formatter's own table (commands/command_data.h).
std::string Notation(const CommandEntry& entry) {
    std::string out;
    std::size_t field = 0;
    std::string_view text = entry.Template;
    while (!text.empty()) {
        const std::size_t index = ecr::ConversionAt(text);
        if (index == ecr::NoConversion) {
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        if (field == entry.FieldCount) Fail(std::string(entry.Name) + ": the template has more items than fields");
        const ecr::Conversion& item = ecr::Conversions[index];
        out += ItemNotation(item, entry.Params()[entry.Fields()[field++].Param].Name);
        text.remove_prefix(item.Item.size());
    }
    return out;
}

// The note's text for a line with a rule, else the notation made from the template.
std::string DataOf(const CommandEntry& entry, std::string_view ecrgen::DataNote::*text) {
    const ecrgen::DataNote* note = NoteOf(entry.Name);
    if (note != nullptr && !(note->*text).empty()) return std::string(note->*text);
    if (HasRule(entry))
        Fail(std::string(entry.Name) + ": a field with a rule needs its DataNote in tools/generate/notes.h");
    return Notation(entry);
}

int ArgumentBytes(const CommandEntry& entry) {
    int bytes = 4;  // the error word
    for (const char kind : entry.Kinds()) bytes += kind == static_cast<char>(ParamKind::Amount) ? 8 : 4;
    return bytes;
}

// Each kind's type in the header, the Pascal unit and the Python stubs.
struct KindTypes {
    ParamKind Kind;
    std::string_view C, Pascal, Python;
};

constexpr KindTypes Types[] = {
    {ParamKind::Text, "const char*", "PAnsiChar", "Text"},
    {ParamKind::Integer, "int32_t", "Int32", "int"},
    {ParamKind::Amount, "double", "Double", "float"},
};

std::string TypeOf(ParamKind kind, std::string_view KindTypes::*language) {
    for (const KindTypes& t : Types) {
        if (t.Kind == kind) return std::string(t.*language);
    }
    Fail("a kind without types");
}

// ---- the blocks -----------------------------------------------------------------------

std::string HeaderBlock() {
    std::string out;
    std::size_t index = 0;
    for (const CommandEntry& entry : ecr::CommandEntries) {
        if (index++ == ecr::CommandEntryCount - SpecialEntryCount) out += "\n";
        out += "/* " + Hex(entry.Code, "0x%02X") + ": " + DataOf(entry, &ecrgen::DataNote::Header) + " */\n";
        out += "ECR_API CmdResult* ECR_CALL " + std::string(entry.Name) + "(";
        for (const ecr::CommandParam& p : entry.Params())
            out += TypeOf(p.Kind, &KindTypes::C) + " " + std::string(p.Name) + ", ";
        out += "int32_t* err);\n";
    }
    return out;
}

std::string DefBlock() {
    std::string out;
    for (const CommandEntry& entry : ecr::CommandEntries)
        out += "    " + std::string(entry.Name) + "@" + std::to_string(ArgumentBytes(entry)) + "\n";
    return out;
}

std::string PythonBlock() {
    std::string out;
    for (const CommandEntry& entry : ecr::CommandEntries)
        out += "    \"" + std::string(entry.Name) + "\": (" + Hex(entry.Code, "0x%02X") + ", \"" +
               std::string(entry.Kinds()) + "e>r\"),\n";
    return out;
}

// Pascal groups neighbours of one type: "s1: PAnsiChar; i2, i3: Int32; err: PEcrInt32".
std::string PascalParameters(const CommandEntry& entry) {
    std::string out;
    const auto params = entry.Params();
    for (std::size_t p = 0; p < params.size(); ++p) {
        out += params[p].Name;
        if (p + 1 < params.size() && params[p + 1].Kind == params[p].Kind) {
            out += ", ";
            continue;
        }
        out += ": " + TypeOf(params[p].Kind, &KindTypes::Pascal) + "; ";
    }
    return out + "err: PEcrInt32";
}

std::string PascalBlock() {
    std::string out;
    for (const CommandEntry& entry : ecr::CommandEntries) {
        const std::string name(entry.Name);
        out += "{ " + Hex(entry.Code, "$%02X") + ": " + DataOf(entry, &ecrgen::DataNote::Pascal) + " }\n";
        out += "function " + name + "(" + PascalParameters(entry) + "): PCmdResult;\n";
        out += "  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name '" + name + "';\n";
    }
    return out;
}

std::string StubFile() {
    std::string out =
        "# Written by tools/generate from commands/command_list.h (make generated): do not edit.\n"
        "from typing import Optional, Union\n\nfrom .register import Result\n\n"
        "Text = Union[str, bytes, None]\n\n\nclass Commands:\n";
    for (const CommandEntry& entry : ecr::CommandEntries) {
        out += "    def " + std::string(entry.Name) + "(self";
        for (const ecr::CommandParam& p : entry.Params())
            out += ", " + std::string(p.Name) + ": " + TypeOf(p.Kind, &KindTypes::Python);
        out += ", *, strict: Optional[bool] = None) -> Result: ...\n";
    }
    return out;
}

std::string ApiRow(const CommandEntry& entry) {
    std::string params;
    for (const ecr::CommandParam& p : entry.Params()) params += "`" + std::string(p.Name) + "`, ";
    // The notes' cells carry their own Markdown; a notation is set as code.
    const ecrgen::DataNote* note = NoteOf(entry.Name);
    const std::string data = note != nullptr && !note->Api.empty() ? std::string(note->Api)
                                                                   : "`" + DataOf(entry, &ecrgen::DataNote::Api) + "`";
    return "| `" + std::string(entry.Name) + "` | " + Hex(entry.Code, "0x%02X") + " | " + params + "`err` | " + data +
           " | " + std::to_string(ArgumentBytes(entry)) + " | " + ecrtools::Cp1251ToUtf8(CmdDescription(entry.Code)) +
           " |\n";
}

std::string ApiSection(std::string_view title, const std::vector<const CommandEntry*>& entries) {
    std::string out = "### " + std::string(title) + "\n\n";
    out += "| Entry point | Code | Parameters | Data sent | Arg. bytes | Description text |\n";
    out += "|---|---|---|---|---|---|\n";
    for (const CommandEntry* entry : entries) out += ApiRow(*entry);
    return out;
}

std::string ApiBlock() {
    std::string out;
    std::vector<bool> placed(ecr::CommandEntryCount, false);
    for (const ecrgen::ApiSection& section : ecrgen::ApiSections) {
        std::vector<const CommandEntry*> entries;
        for (const std::string_view name : section.Names) {
            const CommandEntry* entry = ecr::FindCommandEntry(name);
            if (entry == nullptr)
                Fail("docs/api.md's section " + std::string(section.Title) + " names " + std::string(name) +
                     ", which is not in the command list");
            placed[static_cast<std::size_t>(entry - ecr::CommandEntries)] = true;
            entries.push_back(entry);
        }
        out += (out.empty() ? "" : "\n") + ApiSection(section.Title, entries);
    }
    std::vector<const CommandEntry*> others;
    for (std::size_t i = 0; i < ecr::CommandEntryCount; ++i) {
        if (!placed[i]) others.push_back(&ecr::CommandEntries[i]);
    }
    if (!others.empty()) out += "\n" + ApiSection("Other entry points", others);
    return out;
}

// ---- the files ------------------------------------------------------------------------

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) Fail("cannot write " + path.string());
}

// The text with the lines between its one pair of marker lines replaced by `block`.
std::string WithBlock(const std::string& text, const std::string& block, const std::string& where) {
    const std::size_t begin = text.find(BeginMarker);
    const std::size_t end = text.find(EndMarker);
    if (begin == std::string::npos || end == std::string::npos || end < begin ||
        text.find(BeginMarker, begin + 1) != std::string::npos)
        Fail(where + ": needs one line with \"" + std::string(BeginMarker) + "\" and, after it, one with \"" +
             std::string(EndMarker) + "\"");
    const std::size_t blockStart = text.find('\n', begin) + 1;
    const std::size_t blockEnd = text.rfind('\n', end) + 1;
    return text.substr(0, blockStart) + block + text.substr(blockEnd);
}

struct Output {
    const char* Path;
    std::string (*Block)();
    bool Whole;  // the generator writes the whole file
};

const Output Outputs[] = {
    {"include/ecrlink/ecrlink.h", HeaderBlock, false},
    {"exports/ecrlink.def", DefBlock, false},
    {"bindings/python/ecrlink/_native.py", PythonBlock, false},
    {"bindings/python/ecrlink/_commands.pyi", StubFile, true},
    {"bindings/pascal/ecrlink.pas", PascalBlock, false},
    {"docs/api.md", ApiBlock, false},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE_ROOT OUTPUT_ROOT\n", argv[0]);
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path output = argv[2];
    try {
        // Every file is made before any is written: a fault leaves the output as it was.
        std::vector<std::string> texts;
        for (const Output& o : Outputs)
            texts.push_back(o.Whole ? o.Block() : WithBlock(ReadFile(source / o.Path), o.Block(), o.Path));
        for (std::size_t i = 0; i < std::size(Outputs); ++i) WriteFile(output / Outputs[i].Path, texts[i]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ecrlink_generate: %s\n", error.what());
        return 1;
    }
    return 0;
}
