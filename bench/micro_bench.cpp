// Micro benchmarks of the library's byte work: framing, receiving, decoding and
// formatting, each timed apart from the port.
#include <benchmark/benchmark.h>

#include "bench/workloads.h"

namespace {

// All benchmarks share one Inputs, built on first use. PrepareDecode runs again on every call,
// before the timed loop, so a benchmark doesn't depend on which ones ran earlier.
bench::Inputs& Prepared() {
    static bench::Inputs inputs;
    bench::PrepareDecode(inputs);
    return inputs;
}

void BuildRequestFrame219(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    std::uint8_t seq = 0;
    for (auto _ : state) {
        // DoNotOptimize keeps the result alive and ClobberMemory makes the stores count as seen;
        // without them the compiler could drop the work. seq wraps from 255 to 0.
        benchmark::DoNotOptimize(bench::BuildLongestRequest(in, seq++));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BuildRequestFrame219);

// Reported per byte: the frame of a 207-byte answer is fed whole in each iteration.
void FeedAnswerByte207(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    for (auto _ : state) {
        bench::ReceiveLongAnswer(in);
        benchmark::ClobberMemory();
    }
    // Each byte counts as one item, so the item rate is bytes per second: 1000 iterations of a
    // 220-byte frame would count as 220,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.LongAnswer.size()));
    state.counters["frame_bytes"] = static_cast<double>(in.LongAnswer.size());
}
BENCHMARK(FeedAnswerByte207);

// The copy that gives DecodeAnswer its uncut text back: subtracted from the next one.
void RestoreReceivedData(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    for (auto _ : state) {
        bench::RestoreReceivedData(in);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(RestoreReceivedData);

void DecodeAnswer20Fields(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    for (auto _ : state) {
        bench::DecodeTwentyFields(in);
        benchmark::ClobberMemory();
    }
    // Looks at the shared Link once, after the loop, so the check costs no measured time and sees
    // the last iteration's result. A wrong field count reports an error in place of a timing.
    if (ecr::Link.CmdResult.FieldCount != 20) state.SkipWithError("the answer did not decode to 20 fields");
}
BENCHMARK(DecodeAnswer20Fields);

void SaleArticleData(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::FormatSaleArticle(in));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SaleArticleData);

void SetNetParamsData(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::FormatSetNetParams(in));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SetNetParamsData);

void Ean13Image(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::BuildBarcode(in));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Ean13Image);

void WholeExchangeWork(benchmark::State& state) {
    bench::Inputs& in = Prepared();
    std::uint8_t seq = 0;
    for (auto _ : state) {
        bench::WholeExchangeWork(in, seq++);
        benchmark::ClobberMemory();
    }
    // The field count shows that the last pass got as far as a decoded answer.
    if (ecr::Link.CmdResult.FieldCount != 20) state.SkipWithError("the answer did not decode to 20 fields");
}
BENCHMARK(WholeExchangeWork);

}  // namespace

// The BENCHMARK lines register their functions during static initialization; this main then runs
// those that the command line selects.
BENCHMARK_MAIN();
