/*
 * Plays the device's end of the line: host bytes go in, and pieces of answer, each with its delay,
 * come out. Feed gathers bytes from SOH to ETX, TakeFrame parses them, and TakeRequest logs the
 * request, adds up the matching faults in a Plan, fetches the answer and has the Plan damage and
 * schedule it. The frame being gathered survives between Feed calls, so a request may arrive in
 * parts. The last answer is kept as well, so that a repeated request gets it again without a
 * second call of the responder.
 */
#include "sim/virtual_register.h"
#include "sim/overloaded.h"

#include <algorithm>
#include <utility>

namespace ecrsim {

namespace {

constexpr std::size_t ChecksumOffsetFromEnd = 5;  // four characters and ETX

// Reads the four characters back into a number and writes it plus one, so they stay well formed
// but no longer match: 0x01AF becomes 0x01B0, and 0xFFFF wraps to 0. The frame must have at least
// five bytes, which Damage checks.
void SpoilChecksum(Bytes& frame) {
    const auto first = frame.end() - static_cast<std::ptrdiff_t>(ChecksumOffsetFromEnd);
    unsigned sum = 0;
    for (auto it = first; it != first + 4; ++it) sum = sum * 16 + ((*it - 0x30u) & 0x0F);
    const auto chars = ChecksumChars(static_cast<std::uint16_t>(sum + 1));
    std::copy(chars.begin(), chars.end(), first);
}

std::vector<std::size_t> CutPoints(const fault::Split& split, std::size_t size) {
    std::vector<std::size_t> cuts;
    if (split.every != 0) {
        // With size 8 and every 4 the only cut is 4; a cut at the end would make an empty last
        // piece.
        for (std::size_t at = split.every; at < size; at += split.every) cuts.push_back(at);
        return cuts;
    }
    for (std::size_t at : split.at)
        if (at > 0 && at < size) cuts.push_back(at);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

}  // namespace

// What the faults of one request add up to.
struct VirtualRegister::Plan {
    bool nak = false;
    bool silence = false;
    bool wrong_checksum = false;
    std::optional<std::uint8_t> final_byte;
    std::optional<std::size_t> cut;
    Bytes garbage;
    fault::Syn syn;
    milliseconds delay{0};
    std::optional<fault::Split> split;

    // Faults that meet on one request combine by kind: garbage and delays add up in the order the
    // faults were added, the smallest cut wins, and a later Syn, WrongFinalByte or Split replaces
    // the earlier one.
    void Add(const Misbehaviour& what) {
        std::visit(Overloaded{
                       [&](const fault::Nak&) { nak = true; },
                       [&](const fault::WrongChecksum&) { wrong_checksum = true; },
                       [&](const fault::Syn& s) { syn = s; },
                       [&](const fault::Silence&) { silence = true; },
                       [&](const fault::WrongFinalByte& f) { final_byte = f.byte; },
                       [&](const fault::Garbage& g) {
                           garbage.insert(garbage.end(), g.bytes.begin(), g.bytes.end());
                       },
                       [&](const fault::CutAfter& c) { cut = std::min(cut.value_or(c.bytes), c.bytes); },
                       [&](const fault::Delay& d) { delay += d.delay; },
                       [&](const fault::Split& s) { split = s; },
                   },
                   what);
    }

    // The frame as the line damages it; a NAK is a single byte and is not damaged.
    void Damage(Bytes& answer) const {
        if (answer.size() > ChecksumOffsetFromEnd) {
            if (wrong_checksum) SpoilChecksum(answer);
            if (final_byte) answer.back() = *final_byte;
        }
        // Cutting comes after the changes above, which find their bytes from the end, and before
        // the garbage, so the cut counts bytes of the answer alone. Silence comes last and drops
        // the garbage too.
        if (cut && *cut < answer.size()) answer.resize(*cut);
        answer.insert(answer.begin(), garbage.begin(), garbage.end());
        if (silence) answer.clear();
    }

    void Schedule(Bytes answer, std::vector<Piece>& out) const {
        milliseconds lead = syn.duration;
        if (syn.interval.count() > 0) {
            // Whole intervals become SYN pieces and the rest is waited before the answer: a
            // duration of 250 with interval 100 gives two SYNs and a lead of 50. A zero interval
            // sends none but still waits the duration.
            const auto count = syn.duration / syn.interval;
            for (auto i = count; i > 0; --i) out.push_back({syn.interval, {SYN}});
            lead = syn.duration - count * syn.interval;
        }
        // Checked only after the SYNs, so a silenced answer can still be preceded by them.
        if (answer.empty()) return;
        lead += delay;
        if (!split) {
            out.push_back({lead, std::move(answer)});
            return;
        }
        std::size_t from = 0;
        auto next_delay = lead;
        for (std::size_t to : CutPoints(*split, answer.size())) {
            out.push_back({next_delay, Bytes(answer.begin() + static_cast<std::ptrdiff_t>(from),
                                             answer.begin() + static_cast<std::ptrdiff_t>(to))});
            from = to;
            next_delay = split->gap;
        }
        out.push_back({next_delay, Bytes(answer.begin() + static_cast<std::ptrdiff_t>(from), answer.end())});
    }
};

void VirtualRegister::SetResponder(Responder responder) { responder_ = std::move(responder); }

void VirtualRegister::AddFault(Fault fault) { faults_.push_back(std::move(fault)); }

void VirtualRegister::ClearFaults() { faults_.clear(); }

void VirtualRegister::WatchSplits(SplitWatcher watcher) { watcher_ = std::move(watcher); }

void VirtualRegister::ReportStrays() {
    if (!strays_.empty() && watcher_.stray) watcher_.stray(strays_);
    strays_.clear();
}

std::vector<Piece> VirtualRegister::Feed(const std::uint8_t* bytes, std::size_t size) {
    std::vector<Piece> out;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == SOH) {
            // An SOH inside an open frame starts a new one; the unfinished bytes are reported as
            // strays, not answered with a NAK.
            if (in_frame_ && !overlong_ && watcher_.stray) strays_.insert(strays_.end(), frame_.begin(), frame_.end());
            ReportStrays();
            frame_.assign(1, SOH);
            in_frame_ = true;
            overlong_ = false;
            continue;
        }
        if (!in_frame_) {
            if (watcher_.stray && strays_.size() < MaxRequestFrame) strays_.push_back(byte);
            continue;
        }
        if (!overlong_) {
            frame_.push_back(byte);
            // From here to the ETX bytes are dropped but the frame stays open, so the whole run
            // earns one NAK instead of turning into strays.
            if (frame_.size() > MaxRequestFrame) {
                overlong_ = true;
                frame_.clear();
            }
        }
        if (byte == ETX) {
            in_frame_ = false;
            // The watcher has to come first, since TakeFrame empties frame_.
            if (watcher_.frame) watcher_.frame(frame_);
            TakeFrame(out);
        }
    }
    ReportStrays();
    return out;
}

void VirtualRegister::TakeFrame(std::vector<Piece>& out) {
    ParsedRequest parsed;
    if (overlong_)
        parsed.error = FrameError::NotAFrame;
    else
        parsed = ParseRequestFrame(frame_);
    frame_.clear();
    overlong_ = false;
    if (parsed.error != FrameError::None) {
        ++rejected_;
        // A rejected frame is neither logged nor matched against faults, so it does not move the
        // request count.
        out.push_back({milliseconds{0}, {NAK}});
        return;
    }
    TakeRequest(std::move(parsed.request), out);
}

void VirtualRegister::TakeRequest(Request request, std::vector<Piece>& out) {
    // last_ is set only in AnswerTo. A request refused by a Nak fault is therefore not remembered,
    // and its resend reaches the responder; one lost to Silence is, and its resend gets the stored
    // answer.
    request.repeat = last_ && last_->seq == request.seq && last_->cmd == request.cmd;
    requests_.push_back(request);
    const Plan plan = PlanFor(request);
    Bytes answer;
    if (plan.nak)
        answer.assign(1, NAK);
    else
        answer = AnswerTo(request);
    plan.Damage(answer);
    plan.Schedule(std::move(answer), out);
}

VirtualRegister::Plan VirtualRegister::PlanFor(const Request& request) {
    // The request is already in the log, so the first one is number 1, and ofCommand counts it
    // too.
    const std::size_t number = requests_.size();
    const auto ofCommand = static_cast<std::size_t>(std::count_if(
        requests_.begin(), requests_.end(), [&](const Request& r) { return r.cmd == request.cmd; }));
    Plan plan;
    std::vector<Fault> kept;
    for (Fault& f : faults_) {
        const bool matches = f.cue.Matches(number, ofCommand, request.cmd);
        if (matches) plan.Add(f.what);
        if (!matches || !f.cue.OnceOnly()) kept.push_back(std::move(f));
    }
    faults_ = std::move(kept);
    return plan;
}

Bytes VirtualRegister::AnswerTo(const Request& request) {
    if (request.repeat) return last_answer_;
    const Reply reply = responder_ ? responder_(request) : Reply{};
    const std::string prefix = reply.prefix.value_or(request.prefix.substr(0, MaxPrefix));
    // BuildAnswerFrame throws for data over 207 bytes; last_ is set after it, so such a request
    // does not count as answered. The stored frame is undamaged, as faults work on the caller's
    // copy.
    last_answer_ = BuildAnswerFrame(request.seq, request.cmd, prefix, reply.data, reply.status);
    last_ = request;
    return last_answer_;
}

}  // namespace ecrsim
