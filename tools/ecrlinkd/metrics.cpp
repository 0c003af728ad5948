/*
 * Turns the service's numbers into the Prometheus text format and does the counting behind some of
 * them. MetricsText drives one Exposition, which appends to a single string and remembers just the
 * current family name, so Family has to come before the samples that belong to it.
 * Histogram::Observe and RequestCounter::Count collect values as events happen. RequestCounter
 * guards its map with a mutex, while Histogram takes no lock and leaves that to its callers.
 */
#include "metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>

namespace ecrlinkd {
namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

enum class Type { Counter, Gauge, Histogram };

constexpr std::string_view TypeName(Type t) {
    switch (t) {
        case Type::Counter:
            return "counter";
        case Type::Gauge:
            return "gauge";
        case Type::Histogram:
            return "histogram";
    }
    return "untyped";
}

// A HELP text escapes backslash and line feed (a double quote stays as it is).
std::string EscapedHelp(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// std::to_chars writes the shortest text that reads back as the same double and ignores the
// locale, so the decimal separator is a point everywhere. That form fits well within 32
// characters.
std::string Number(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "NaN";
}

// The text, family by family: a family's samples follow its own HELP and TYPE lines.
class Exposition {
public:
    // Keeps its own copy of the name, because later Sample calls put it at the start of their
    // lines.
    void Family(std::string_view name, Type type, std::string_view help) {
        name_ = name;
        text_ += "# HELP " + name_ + " " + EscapedHelp(help) + "\n";
        text_ += "# TYPE " + name_ + " " + std::string(TypeName(type)) + "\n";
    }

    // A sample of the family begun last; `suffix` names a histogram's _bucket, _sum or _count.
    void Sample(Labels labels, std::string_view value, std::string_view suffix = "") {
        text_ += name_;
        text_ += suffix;
        // Without labels the braces are left out too, giving a line such as "ecrlinkd_upstream_up
        // 1".
        if (labels.size() > 0) {
            text_ += '{';
            bool first = true;
            for (const auto& [label, v] : labels) {
                if (!first) text_ += ',';
                first = false;
                text_ += label;
                text_ += "=\"" + EscapedLabelValue(v) + "\"";
            }
            text_ += '}';
        }
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }

    void Sample(Labels labels, std::uint64_t value) { Sample(labels, std::to_string(value)); }

    // Within is already cumulative, as Observe raises each bound that a value fits under, so the
    // buckets are written as they stand; adding them up here would count calls twice.
    void HistogramSamples(std::string_view labelName, std::string_view labelValue, const ecrlinkd::Histogram& h) {
        for (std::size_t i = 0; i < CallSecondsBounds.size(); ++i) {
            char bound[32];
            // %g drops trailing zeros, so 0.5 becomes "0.5" and not "0.500000". It keeps six
            // significant digits, so bounds must differ within those to get distinct le labels.
            std::snprintf(bound, sizeof bound, "%g", CallSecondsBounds[i]);
            Sample({{labelName, labelValue}, {"le", bound}}, std::to_string(h.Within[i]), "_bucket");
        }
        // Values above the last bound show up in this bucket alone, which has to equal _count.
        Sample({{labelName, labelValue}, {"le", "+Inf"}}, std::to_string(h.Count), "_bucket");
        Sample({{labelName, labelValue}}, Number(h.Sum), "_sum");
        Sample({{labelName, labelValue}}, std::to_string(h.Count), "_count");
    }

    const std::string& Text() const { return text_; }

private:
    std::string name_;
    std::string text_;
};

// A state missing from the map reads as 0, so RegisterFamilies writes a sample for each outcome
// even before the first such call.
std::uint64_t CountOf(const std::map<StepState, std::uint64_t>& counts, StepState s) {
    const auto it = counts.find(s);
    return it == counts.end() ? 0 : it->second;
}

// Loops over the registers once per family, not once overall, because the format wants a family's
// samples together under its header. With no registers, just the HELP and TYPE lines appear.
void RegisterFamilies(Exposition& out, const std::vector<RegisterNumbers>& registers) {
    out.Family("ecrlinkd_register_up", Type::Gauge,
               "1 while the register's worker has its port open (ready or busy), 0 while starting or offline.");
    for (const RegisterNumbers& r : registers) out.Sample({{"register", r.Id}}, r.Up ? 1u : 0u);

    out.Family("ecrlinkd_calls_total", Type::Counter, "Calls ended, by register and by how the step ended.");
    const std::vector<StepState> ends = SentStepEnds();
    for (const RegisterNumbers& r : registers) {
        for (const StepState s : ends) out.Sample({{"register", r.Id}, {"outcome", StateName(s)}}, CountOf(r.Calls, s));
    }

    out.Family("ecrlinkd_repeats_total", Type::Counter, "Repeats of a call with the same sequence value, by register.");
    for (const RegisterNumbers& r : registers) out.Sample({{"register", r.Id}}, r.Repeats);

    out.Family("ecrlinkd_call_duration_seconds", Type::Histogram, "Time of a call with its repeats, by register.");
    for (const RegisterNumbers& r : registers) out.HistogramSamples("register", r.Id, r.Duration);

    out.Family("ecrlinkd_queue_length", Type::Gauge, "Batches waiting for the register, held or not.");
    for (const RegisterNumbers& r : registers) out.Sample({{"register", r.Id}}, r.Queued + r.Held);
}

}  // namespace

// With bounds 1, 2 and 5, for example, 1.5 seconds raises the buckets for 2 and 5, and 9 seconds
// raises none; both still add to Sum and Count. A value equal to a bound belongs to its bucket.
void Histogram::Observe(double seconds) {
    for (std::size_t i = 0; i < CallSecondsBounds.size(); ++i) {
        if (seconds <= CallSecondsBounds[i]) ++Within[i];
    }
    Sum += seconds;
    ++Count;
}

// Works in one pass, so a backslash it adds is not escaped again: a"b becomes a\"b. Unlike
// EscapedHelp it also escapes the double quote, which would otherwise end the label value early.
std::string EscapedLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string MetricsText(const ServiceNumbers& numbers) {
    Exposition out;
    out.Family("ecrlinkd_build_info", Type::Gauge, "Always 1; its label names the version of ecrlinkd running.");
    out.Sample({{"version", numbers.Version}}, 1u);

    RegisterFamilies(out, numbers.Registers);

    std::size_t queued = 0, held = 0;
    for (const RegisterNumbers& r : numbers.Registers) {
        queued += r.Queued;
        held += r.Held;
    }
    out.Family("ecrlinkd_batches", Type::Gauge,
               "Batches by what they wait for: in-doubt (a person or the POS must say whether the step ran), "
               "held (queued behind a batch in doubt), queued (waiting for their register's turn).");
    out.Sample({{"state", StateName(BatchState::InDoubt)}}, numbers.InDoubt);
    out.Sample({{"state", "held"}}, held);
    out.Sample({{"state", StateName(BatchState::Queued)}}, queued);

    out.Family("ecrlinkd_http_requests_total", Type::Counter,
               "HTTP answers sent, by the route's pattern and the status, the gate's refusals included.");
    // Labels hold views, and the status string is a temporary that lives until the end of this
    // statement, long enough for Sample to copy it.
    for (const auto& [key, n] : numbers.Requests) out.Sample({{"route", key.first}, {"status", std::to_string(key.second)}}, n);

    // Without upstream numbers these three families are absent altogether, rather than reported as
    // 0.
    if (const std::optional<UpstreamGauges>& u = numbers.Upstream) {
        out.Family("ecrlinkd_upstream_up", Type::Gauge,
                   "1 while the central database takes the journal's changes, 0 while it cannot be reached or refuses them.");
        out.Sample({}, u->Up ? 1u : 0u);
        out.Family("ecrlinkd_upstream_pending_rows", Type::Gauge,
                   "Rows (batches and their steps) whose last change the central database has not acknowledged.");
        // Clamped before the cast, since -1 as an unsigned 64-bit value would read
        // 18446744073709551615.
        out.Sample({}, static_cast<std::uint64_t>(std::max<std::int64_t>(u->PendingRows, 0)));
        out.Family("ecrlinkd_upstream_lag_seconds", Type::Gauge,
                   "Age of the oldest change the central database has not acknowledged; 0 when it has them all.");
        out.Sample({}, Number(u->LagSeconds));
    }
    return out.Text();
}

// The first request for a route and status creates its entry at 0 and then raises it to 1.
void RequestCounter::Count(const std::string& route, int status) {
    std::lock_guard<std::mutex> g(lock_);
    ++counts_[{route, status}];
}

// The copy is made while the lock is held, so the caller can walk it without blocking Count.
RequestNumbers RequestCounter::Numbers() const {
    std::lock_guard<std::mutex> g(lock_);
    return counts_;
}

}  // namespace ecrlinkd
