/*
 * Turns one table call and its converted arguments into the library's plain argument array, has
 * the library format the command data, and hands back the error word with the text. FormatCallData
 * does the conversion and the formatting; DataProblem runs it and puts a refusal into words.
 * Nothing is kept between calls.
 */
#include "data_check.h"

#include <variant>

#include "calls/record_print.h"
#include "ecrlink/ecrlink_tools.h"
#include "link/wire.h"

namespace ecrtools {
namespace {

EcrCallArg ArgOf(const ecrtools::Value& v) {
    EcrCallArg a{};
    if (const auto* text = std::get_if<std::string>(&v)) {
        a.Kind = ECR_ARG_TEXT;
        // Borrowed from the string inside the Value, so the argument vector must outlive the
        // EcrCallArg; FormatCallData holds it by reference until the formatter has returned.
        a.Text = text->c_str();
    } else if (const auto* integer = std::get_if<std::int32_t>(&v)) {
        a.Kind = ECR_ARG_INTEGER;
        a.Integer = *integer;
    } else {
        a.Kind = ECR_ARG_AMOUNT;
        a.Amount = std::get<double>(v);
    }
    return a;
}

}  // namespace

CallData FormatCallData(const ecrtools::Call& call, const std::vector<ecrtools::Value>& args) {
    std::vector<EcrCallArg> given;
    given.reserve(args.size());
    for (const ecrtools::Value& v : args) given.push_back(ArgOf(v));
    const std::string name(call.Name);
    char data[ECR_DATA_KEPT + 1];
    std::int32_t length = 0;
    CallData out;
    out.ErrorWord = EcrFormatCallData(name.c_str(), given.data(), static_cast<std::int32_t>(given.size()), data,
                                      static_cast<std::int32_t>(sizeof data), &length);
    out.Data = data;
    // The buffer holds ECR_DATA_KEPT bytes and a terminator, so a greater length means the text in
    // Data is only the beginning.
    out.Longer = length > ECR_DATA_KEPT;
    return out;
}

std::optional<std::string> DataProblem(const ecrtools::Call& call, const std::vector<ecrtools::Value>& args) {
    const CallData d = FormatCallData(call, args);
    const std::string name(call.Name);
    if (d.ErrorWord == ECR_OK) return std::nullopt;
    if (d.ErrorWord == ECR_ERR_DATA_TOO_LONG) {
        // Data's size is the true length only when nothing was cut off; otherwise the message can
        // say no more than "over" the kept size.
        return name + ": the command data is " +
               (d.Longer ? "over " + std::to_string(ECR_DATA_KEPT) : std::to_string(d.Data.size())) +
               " bytes; one frame holds at most " + std::to_string(ecr::wire::MaxRequestData);
    }
    const std::string_view word = ecrtools::ErrorWordName(d.ErrorWord);
    return name + ": refused by the library (" + (word.empty() ? std::to_string(d.ErrorWord) : std::string(word)) + ")";
}

}  // namespace ecrtools
