// The library's byte work without the port: what the micro benchmarks time and what
// the instruction counter runs N times. Each workload is one call of the measured
// operation on prepared inputs; the inputs are made once, outside the measurement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "commands/command_data.h"
#include "commands/ean13.h"
#include "link/answer_decoder.h"
#include "link/frame_protocol.h"
#include "library/library_state.h"
#include "sim/frames.h"

namespace bench {

// 20 fields of nine digits and their ';': 200 bytes of answer data.
inline std::string TwentyFields() {
    std::string data;
    for (int i = 0; i < 20; ++i) data += std::to_string(100000000 + i * 1234567) + ";";
    return data;
}

// Answer data of any length up to 207 bytes, cut from repeated fields.
inline std::string AnswerData(std::size_t length) {
    std::string data;
    while (data.size() < length) data += TwentyFields();
    data.resize(length);
    return data;
}

// An answer frame as the device sends it: prefix "0", then the data.
inline ecrsim::Bytes AnswerFrame(const std::string& data) {
    return ecrsim::BuildAnswerFrame(0x21, 0x28, "0", data);
}

struct Inputs {
    std::string RequestData = std::string(ecr::MaxRequestData, 'A');  // the longest request
    ecrsim::Bytes LongAnswer = AnswerFrame(AnswerData(ecrsim::MaxAnswerData));
    ecrsim::Bytes FieldsAnswer = AnswerFrame(TwentyFields());
    // What the receiver leaves in RxData after FieldsAnswer; decoding cuts it in place.
    char ReceivedData[ecr::RxDataSize] = {};
    std::size_t ReceivedLength = 0;
    std::uint8_t Frame[ecr::FrameBufferSize] = {};
    char Buffer[ecr::TextBufferSize] = {};
    std::int32_t Modules[ecr::BarModuleCount] = {};
    char ImageText[ecr::ImageTextLength + 1] = {};
};

inline void FeedFrame(const ecrsim::Bytes& frame) {
    for (const std::uint8_t byte : frame) ecr::FeedAnswerByte(byte);
}

// The link as after an exchange of command 0x28 whose answer held 20 fields.
inline void PrepareDecode(Inputs& in) {
    ecr::ResetLibraryState();
    ecr::Link.LastCmd = 0x28;
    std::strcpy(ecr::Link.LastData, "0;");
    FeedFrame(in.FieldsAnswer);
    std::memcpy(in.ReceivedData, ecr::Link.RxData, sizeof in.ReceivedData);
    in.ReceivedLength = std::strlen(in.ReceivedData);
}

inline std::uint8_t BuildLongestRequest(Inputs& in, std::uint8_t seq) {
    return ecr::BuildRequestFrame(0x28, in.RequestData.c_str(), seq, in.Frame);
}

inline void ReceiveLongAnswer(const Inputs& in) { FeedFrame(in.LongAnswer); }

// Decoding cuts the received text in place, so each call gets it back first
// (a copy of 200 bytes, timed on its own by RestoreReceivedData).
inline void RestoreReceivedData(const Inputs& in) {
    std::memcpy(ecr::Link.RxData, in.ReceivedData, in.ReceivedLength + 1);
    ecr::Link.LinkErrors = 0;
}

inline void DecodeTwentyFields(const Inputs& in) {
    RestoreReceivedData(in);
    ecr::DecodeAnswer();
}

inline std::size_t FormatSaleArticle(Inputs& in) {
    const char* s1 = "1";
    const std::int32_t i1 = 1234;
    const double x1 = 19.99, x2 = 2.5;
    return ecr::FormatData(in.Buffer, "%s;%i;%-#.3lf;%-#.2lf;", s1, i1, x2, x1).Length;
}

inline std::size_t FormatSetNetParams(Inputs& in) {
    const char* s1 = "1";
    const std::int32_t i1 = 1;
    const char *s2 = "192.168.10.20", *s3 = "255.255.255.0", *s4 = "192.168.10.1",
               *s5 = "8.8.8.8", *s6 = "8.8.4.4", *s7 = "10.0.0.5", *s8 = "5555";
    return ecr::FormatData(in.Buffer, "%s;%i;%s;%s;%s;%s;%s;%s;%s;", s1, i1, s2, s3, s4, s5, s6, s7, s8)
        .Length;
}

inline bool BuildBarcode(Inputs& in) { return ecr::BuildEan13Image("460123456789", in.Modules, in.ImageText); }

// One exchange's work apart from the port: a sale's data formatted, framed, a
// 200-byte answer of 20 fields received and decoded.
inline void WholeExchangeWork(Inputs& in, std::uint8_t seq) {
    const std::size_t length = FormatSaleArticle(in);
    std::memcpy(ecr::Link.LastData, in.Buffer, length + 1);  // as the exchange records it
    ecr::Link.LastCmd = 0x64;
    ecr::BuildRequestFrame(0x64, ecr::Link.LastData, seq, in.Frame);
    ecr::Link.RxData[0] = '\0';
    FeedFrame(in.FieldsAnswer);
    ecr::DecodeAnswer();
}

}  // namespace bench
