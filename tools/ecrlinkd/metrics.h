// The service's numbers as Prometheus reads them (its text format): what each register
// counted and is doing, the batches that wait or are in doubt, and the HTTP answers by
// route and status. The service gathers the numbers; this writes them, and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_rules.h"

namespace ecrlinkd {

// The call-duration histogram's upper bounds in seconds. A call's time includes its
// repeats: with two repeats after no answer a call takes about 15 s, so the bounds go on
// to 60 s (a slow line, or more repeats).
inline constexpr std::array<double, 14> CallSecondsBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                            1,     2.5,  5,     10,   15,  30,   60};

struct Histogram {
    std::array<std::uint64_t, CallSecondsBounds.size()> Within{};  // observations at or below each bound
    double Sum = 0;
    std::uint64_t Count = 0;
    void Observe(double seconds);
};

// One register's counts since the service started, and its state now.
struct RegisterNumbers {
    std::string Id;
    bool Up = false;                            // its worker has the port open: ready or busy
    std::map<StepState, std::uint64_t> Calls;   // calls ended, by the step's end
    std::uint64_t Repeats = 0;
    std::size_t Queued = 0;  // batches waiting for it and free to run when it is
    std::size_t Held = 0;    // batches waiting behind a batch of it in doubt
    Histogram Duration;
};

// Answers sent, by route (its pattern, as /v1/registers/{id}) and status.
using RequestNumbers = std::map<std::pair<std::string, int>, std::uint64_t>;

// Shipping to the central database, when it is set up.
struct UpstreamGauges {
    bool Up = false;               // the last try reached it and it took the shipment
    std::int64_t PendingRows = 0;  // batches and steps whose last change it has not acknowledged
    double LagSeconds = 0;         // age of the oldest change not acknowledged; 0 when none
};

struct ServiceNumbers {
    std::string Version;
    std::vector<RegisterNumbers> Registers;
    std::size_t InDoubt = 0;  // batches in doubt in the journal
    RequestNumbers Requests;
    std::optional<UpstreamGauges> Upstream;  // only while shipping
};

// A label value as the text format writes it between its quotes: backslash, double quote
// and line feed escaped.
std::string EscapedLabelValue(std::string_view value);

// The whole text of GET /metrics: each family's HELP and TYPE once, then its samples.
// Calls are counted for every register and every end a sent step can have, from 0.
std::string MetricsText(const ServiceNumbers& numbers);

// The HTTP answers, counted as they go out from every connection's thread.
class RequestCounter {
public:
    void Count(const std::string& route, int status);
    RequestNumbers Numbers() const;

private:
    mutable std::mutex lock_;
    RequestNumbers counts_;
};

}  // namespace ecrlinkd
