// Command entry points with arbitrary arguments: texts of any bytes and length, every
// 32-bit integer, doubles of any bit pattern. The port is not open, so each exchange
// runs and ends at once; what matters is the data it recorded, which must be exactly
// what the data template gives (worked out here on its own, with the C library for the
// integers), or the refusals: -101 when it does not fit a frame, -103 when it fits but
// holds one of the line's control bytes, -102 for an amount that is not finite, with
// nothing sent.
//
// Input: a selector byte (low 7 bits: the entry point; bit 7: a null error word), a
// byte whose bit k makes the k-th text a null pointer, then the entry point's integers
// (4 bytes each, little-endian), its doubles (8 bytes each), and its texts, each up to
// a NUL or 400 bytes.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "library/library_state.h"

namespace {

using ecr::Link;
using ecrfuzz::Require;

constexpr std::size_t MaxText = 400;
constexpr std::int32_t SentinelCmd = 0x5EED;
constexpr char SentinelData[] = "before;";
constexpr std::uint8_t SentinelSeq = 7;
// SOH, ETX, EOT, ENQ, NAK, SYN: the frame takes no data holding one.
constexpr char LineControlBytes[] = "\x01\x03\x04\x05\x15\x16";

struct Args {
    std::string text[8];
    bool null[8] = {};
    std::int32_t i[7] = {};
    double x[2] = {};

    const char* S(int k) const { return null[k] ? nullptr : text[k].c_str(); }
    std::string T(int k) const { return null[k] ? std::string("(null)") : text[k]; }
};

std::string Dec(std::int32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%" PRId32, v);
    return b;
}

std::string Dec2(std::int32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02" PRId32, v);
    return b;
}

std::string Hex(std::int32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*" PRIX32, digits, static_cast<std::uint32_t>(v));
    return b;
}

std::string Fixed(double v, int decimals) {
    char b[400];
    const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, decimals);
    Require(r.ec == std::errc{}, "harness: fixed-point text fits");
    return std::string(b, r.ptr);
}

using E = std::int32_t*;

struct EntryPoint {
    const char* name;
    std::int32_t code;
    int texts, integers, doubles;
    CmdResult* (*call)(const Args&, E);
    std::string (*expect)(const Args&);
};

// One or more entry points for every conversion, both amount forms, the literal
// fields, and the three whose fields do not follow their parameters.
const EntryPoint EntryPoints[] = {
    {"SetDateTime", 0x20, 3, 0, 0,
     [](const Args& a, E e) { return SetDateTime(a.S(0), a.S(1), a.S(2), e); },
     [](const Args& a) { return a.T(0) + ";" + a.T(1) + ";" + a.T(2) + ";"; }},
    {"GetDateTime", 0x21, 1, 0, 0,
     [](const Args& a, E e) { return GetDateTime(a.S(0), e); },
     [](const Args& a) { return a.T(0) + ";"; }},
    {"SetHeaderFooter", 0x22, 2, 2, 0,
     [](const Args& a, E e) { return SetHeaderFooter(a.S(0), a.i[0], a.S(1), a.i[1], e); },
     [](const Args& a) { return a.T(0) + ";" + Dec(a.i[0]) + ";" + a.T(1) + ";" + Dec(a.i[1]) + ";"; }},
    {"ProgrammingArticle", 0x24, 3, 4, 0,
     [](const Args& a, E e) { return ProgrammingArticle(a.S(0), a.i[0], a.S(1), a.i[1], a.i[2], a.i[3], a.S(2), e); },
     [](const Args& a) {
         return a.T(0) + ";" + Dec(a.i[0]) + ";" + a.T(1) + ";" + Dec(a.i[1]) + ";" + Dec(a.i[2]) + ";" +
                Hex(a.i[3], 2) + ";" + a.T(2) + ";";
     }},
    {"SetRegistratorParams", 0x27, 1, 7, 0,
     [](const Args& a, E e) {
         return SetRegistratorParams(a.S(0), a.i[0], a.i[1], a.i[2], a.i[3], a.i[4], a.i[5], a.i[6], e);
     },
     [](const Args& a) {
         return a.T(0) + ";" + Dec(a.i[0]) + ";" + Dec(a.i[1]) + ";" + Hex(a.i[2], 4) + ";" + Hex(a.i[3], 2) + ";" +
                Hex(a.i[4], 2) + ";" + Hex(a.i[5], 2) + ";" + Dec2(a.i[6]) + ";";
     }},
    {"SetPaymentParams", 0x2D, 2, 2, 0,
     [](const Args& a, E e) { return SetPaymentParams(a.S(0), a.i[0], a.i[1], a.S(1), e); },
     [](const Args& a) { return a.T(0) + ";" + Dec(a.i[0]) + ";" + Hex(a.i[1], 2) + ";" + a.T(1) + ";"; }},
    {"SetTaxes", 0x47, 3, 2, 0,
     [](const Args& a, E e) { return SetTaxes(a.S(0), a.i[0], a.i[1], a.S(1), a.S(2), e); },
     [](const Args& a) {
         return a.T(0) + ";" + Dec(a.i[0]) + ";" + Hex(a.i[1], 2) + ";" + a.T(1) + ";" + a.T(2) + ";-1;";
     }},
    {"SaleArticle", 0x64, 1, 1, 2,
     [](const Args& a, E e) { return SaleArticle(a.S(0), a.i[0], a.x[0], a.x[1], e); },
     [](const Args& a) { return a.T(0) + ";" + Dec(a.i[0]) + ";" + Fixed(a.x[1], 3) + ";" + Fixed(a.x[0], 2) + ";"; }},
    {"CloseNonFiscalReceipt", 0x65, 1, 0, 0,
     [](const Args& a, E e) { return CloseNonFiscalReceipt(a.S(0), e); },
     [](const Args& a) { return a.T(0) + ";0;"; }},
    {"Total", 0x67, 1, 1, 1,
     [](const Args& a, E e) { return Total(a.S(0), a.i[0], a.x[0], e); },
     [](const Args& a) { return a.T(0) + ";" + Dec(a.i[0]) + ";" + Fixed(a.x[0], 2) + ";"; }},
    {"PrintTotal", 0x6D, 1, 1, 0,
     [](const Args& a, E e) { return PrintTotal(a.S(0), a.i[0], e); },
     [](const Args& a) { return a.T(0) + (a.i[0] != 0 ? ";1;" : ";0;"); }},
    {"ServiceInputOutput", 0x6E, 1, 1, 1,
     [](const Args& a, E e) { return ServiceInputOutput(a.S(0), a.i[0], a.x[0], e); },
     [](const Args& a) { return a.T(0) + ";" + Dec(a.i[0]) + ";" + Fixed(a.x[0], 2) + ";"; }},
    {"PercentDiscountTax", 0x75, 1, 1, 1,
     [](const Args& a, E e) { return PercentDiscountTax(a.S(0), a.x[0], a.i[0], e); },
     [](const Args& a) { return a.T(0) + ";" + Fixed(a.x[0], 2) + ";" + Dec(a.i[0]) + ";"; }},
    {"DisplayText", 0x81, 2, 2, 0,
     [](const Args& a, E e) { return DisplayText(a.S(0), a.S(1), a.i[0], a.i[1], e); },
     [](const Args& a) { return a.T(0) + ";" + Dec(a.i[0]) + ";" + Dec(a.i[1]) + ";" + a.T(1) + ";"; }},
    {"SendImpulse", 0x87, 1, 2, 0,
     [](const Args& a, E e) { return SendImpulse(a.S(0), a.i[0], a.i[1], e); },
     [](const Args& a) { return a.T(0) + ";" + Hex(a.i[0], 2) + ";" + Hex(a.i[1], 2) + ";"; }},
    {"EnableAcceptMoney", 0xBC, 1, 1, 1,
     [](const Args& a, E e) { return EnableAcceptMoney(a.S(0), a.x[0], a.i[0], e); },
     [](const Args& a) { return a.T(0) + ";" + Fixed(a.x[0], 2) + ";" + Dec(a.i[0]) + ";"; }},
    {"SetNetParams", 0xFB, 8, 1, 0,
     [](const Args& a, E e) {
         return SetNetParams(a.S(0), a.i[0], a.S(1), a.S(2), a.S(3), a.S(4), a.S(5), a.S(6), a.S(7), e);
     },
     [](const Args& a) {
         std::string data = a.T(0) + ";" + Dec(a.i[0]) + ";";
         for (int k = 1; k < 8; ++k) data += a.T(k) + ";";
         return data;
     }},
};

constexpr std::size_t EntryPointCount = sizeof EntryPoints / sizeof EntryPoints[0];

Args ReadArgs(ecrfuzz::Input& in, const EntryPoint& entry) {
    Args a;
    const std::uint8_t nulls = in.Byte();
    for (int k = 0; k < entry.integers; ++k) a.i[k] = in.Int32();
    for (int k = 0; k < entry.doubles; ++k) a.x[k] = in.Double();
    for (int k = 0; k < entry.texts; ++k) {
        a.null[k] = (nulls >> k) & 1;
        a.text[k] = in.Text(MaxText);
    }
    return a;
}

bool AmountsFinite(const Args& a, const EntryPoint& entry) {
    for (int k = 0; k < entry.doubles; ++k) {
        if (!std::isfinite(a.x[k])) return false;
    }
    return true;
}

void StartFromAnEarlierCommand() {
    ecr::ResetLibraryState();
    Link.Port = ecr::InvalidPort;  // every read fails at once: the exchange ends at once
    Link.Idle = 1;
    Link.LastCmd = SentinelCmd;
    std::strcpy(Link.LastData, SentinelData);
    Link.Seq = SentinelSeq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ecrfuzz::Input in(data, size);
    const std::uint8_t selector = in.Byte();
    const EntryPoint& entry = EntryPoints[(selector & 0x7F) % EntryPointCount];
    const bool nullErr = (selector & 0x80) != 0;
    const Args args = ReadArgs(in, entry);

    StartFromAnEarlierCommand();
    std::int32_t err = 12345;
    CmdResult* const result = entry.call(args, nullErr ? nullptr : &err);

    Require(result == &Link.CmdResult, "returns the record");
    Require(ecr::Commands.LastResult == result, "LastResult");
    Require(std::memchr(Link.LastData, '\0', ecr::TextBufferSize) != nullptr, "LastData terminated");
    Require(std::memchr(ecr::Commands.CmdBuffer, '\0', ecr::TextBufferSize) != nullptr, "CmdBuffer terminated");
    Require(Link.Idle == 1 && Link.FrameDone == 0, "the link ready for the next exchange");

    if (!AmountsFinite(args, entry)) {
        Require(nullErr || err == ECR_ERR_NOT_FINITE, "-102 for an amount that is not finite");
        Require(Link.LastCmd == SentinelCmd && std::strcmp(Link.LastData, SentinelData) == 0 &&
                    Link.Seq == SentinelSeq && Link.CmdResult.Command == 0,
                "nothing sent for an amount that is not finite");
        return 0;
    }

    const std::string expected = entry.expect(args);
    const bool fits = expected.size() <= ecr::MaxRequestData;
    const bool holdsControlByte = expected.find_first_of(LineControlBytes) != std::string::npos;
    const std::int32_t word = !fits ? ECR_ERR_DATA_TOO_LONG : holdsControlByte ? ECR_ERR_CONTROL_BYTE : ECR_OK;
    Require(nullErr || err == word, "error word 0, -101 for data too long, -103 for a control byte");
    Require(Link.LastCmd == entry.code && Link.CmdResult.Command == entry.code, "the entry point's code");
    Require(Link.Seq == SentinelSeq + 1, "one exchange");
    Require(expected.substr(0, ecr::TextBufferSize - 1) == Link.LastData, "the data the template gives");
    Require(Link.CmdResult.Request == Link.LastData, "Request");
    Require(Link.CmdResult.Status == ECR_NO_ANSWER, "no answer on a port that is not open");
    return 0;
}
