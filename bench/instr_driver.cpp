// Runs one workload N times, for an instruction counter: the count of a run with N
// calls less that of a run with none, divided by N, is the cost of one call.
//   instr_driver WORKLOAD N
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench/workloads.h"

namespace {

struct Workload {
    const char* Name;
    void (*Run)(bench::Inputs&, unsigned);
};

constexpr Workload Workloads[] = {
    {"BuildRequestFrame219", [](bench::Inputs& in, unsigned i) { bench::BuildLongestRequest(in, static_cast<std::uint8_t>(i)); }},
    {"FeedAnswerByte207", [](bench::Inputs& in, unsigned) { bench::ReceiveLongAnswer(in); }},
    {"RestoreReceivedData", [](bench::Inputs& in, unsigned) { bench::RestoreReceivedData(in); }},
    {"DecodeAnswer20Fields", [](bench::Inputs& in, unsigned) { bench::DecodeTwentyFields(in); }},
    {"SaleArticleData", [](bench::Inputs& in, unsigned) { bench::FormatSaleArticle(in); }},
    {"SetNetParamsData", [](bench::Inputs& in, unsigned) { bench::FormatSetNetParams(in); }},
    {"Ean13Image", [](bench::Inputs& in, unsigned) { bench::BuildBarcode(in); }},
    {"WholeExchangeWork", [](bench::Inputs& in, unsigned i) { bench::WholeExchangeWork(in, static_cast<std::uint8_t>(i)); }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WORKLOAD N\n", argv[0]);
        return 2;
    }
    static bench::Inputs inputs;
    bench::PrepareDecode(inputs);
    const unsigned n = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    for (const Workload& w : Workloads) {
        if (std::string_view(argv[1]) != w.Name) continue;
        for (unsigned i = 0; i < n; ++i) {
            w.Run(inputs, i);
            asm volatile("" ::: "memory");  // every call's stores happen
        }
        return 0;
    }
    std::fprintf(stderr, "no workload %s\n", argv[1]);
    return 2;
}
