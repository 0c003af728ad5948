// The exported command entry points, defined from their lines in commands/command_list.h.
#include "commands/entry_points.h"

#include <type_traits>

#include "commands/command_list.h"
#include "commands/command_state.h"
#include "link/exchange.h"

namespace ecr {

void SetErrorWord(std::int32_t* err, std::int32_t value) {
    if (err != nullptr) *err = value;
}

std::int32_t DataErrorWord(const char* data, FormattedData formatted) {
    if (formatted.Status != DataStatus::Complete) return ECR_ERR_DATA_TOO_LONG;
    switch (CheckRequestData(data)) {
    case RequestData::Frameable: return ECR_OK;
    case RequestData::TooLong: return ECR_ERR_DATA_TOO_LONG;
    case RequestData::HoldsControlByte: return ECR_ERR_CONTROL_BYTE;
    }
    return ECR_ERR_DATA_TOO_LONG;
}

::CmdResult* SendCommandData(std::int32_t code, const char* data, FormattedData formatted, std::int32_t* err) {
    if (formatted.Status == DataStatus::NotFinite) {
        SetErrorWord(err, ECR_ERR_NOT_FINITE);
        Commands.LastResult = ResultRecord();
        return Commands.LastResult;
    }
    SetErrorWord(err, DataErrorWord(data, formatted));
    // Data that cannot be framed still goes to the exchange: it is recorded as the last
    // command and ends with NoAnswer, so a repeat can never resend an older command.
    Commands.LastResult = SendCmdAll(code, data);
    return Commands.LastResult;
}

namespace {

template <class... Args>
::CmdResult* Send(std::int32_t code, std::int32_t* err, DataTemplate<Args...> format, Args... args) {
    return SendCommandData(code, Commands.CmdBuffer, FormatData(Commands.CmdBuffer, format, args...), err);
}

}  // namespace

}  // namespace ecr

namespace {

using S = const char*;
using I = std::int32_t;
using X = double;
using E = std::int32_t*;
using ecr::OneIfNotZero;
using ecr::Send;

}  // namespace

#define ECR_ENTRY extern "C" ECR_API CmdResult* ECR_CALL

// Each definition must match the header's prototype: a line of the list whose parameters
// differ from it stops the build here.
#define ECR_DEFINE_ENTRY_POINT(name, code, params, text, fields)                                        \
    static_assert(std::is_same_v<decltype(&::name), CmdResult*(ECR_CALL*)(ECR_UNPAREN params, E err)>, \
                  #name ": the header's prototype differs from its line in commands/command_list.h");   \
    ECR_ENTRY name(ECR_UNPAREN params, E err) { return Send(code, err, text, ECR_UNPAREN fields); }

ECR_COMMAND_ENTRY_POINTS(ECR_DEFINE_ENTRY_POINT)

#undef ECR_DEFINE_ENTRY_POINT

// The repeat that returns the record, as the entry points do, and so keeps LastResult.
extern "C" ECR_API CmdResult* ECR_CALL SendLastEx(I NewSeq) {
    if (!ecr::PrepareRepeat(NewSeq)) return nullptr;
    ecr::RepeatLastCommand();
    ecr::Commands.LastResult = ecr::ResultRecord();
    return ecr::Commands.LastResult;
}

extern "C" ECR_API std::int32_t ECR_CALL SetMessageNum(I i1) {
    ecr::Commands.MessageNum = i1;
    return i1;
}

extern "C" ECR_API std::int32_t ECR_CALL SetDecimals(I i1) {
    if (i1 < 0 || i1 > 3) return -1;
    ecr::Commands.Decimals = i1;
    return 0;
}
