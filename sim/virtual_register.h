// The virtual fiscal register: takes the bytes a host writes and gives back the bytes
// the device sends, with their timing. No I/O and no clock: whoever drives it (a thread
// on a pty or a COM port, a test, the ecrsim tool) writes each piece after its delay.
// Not synchronised: one thread feeds it, and others look at it only when that one has
// stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/frames.h"

namespace ecrsim {

using std::chrono::milliseconds;

// What the device answers to one request.
struct Reply {
    std::string data;                   // after the prefix; at most 207 bytes
    StatusBytes status = QuietStatus;
    std::optional<std::string> prefix;  // sent as given; by default the request's first
                                        // field, cut to the 19 characters a host keeps
};

// Send `bytes` after `delay`, counted from the previous piece; the first piece's delay
// is counted from the end of the request.
struct Piece {
    milliseconds delay{0};
    Bytes bytes;

    bool operator==(const Piece&) const = default;
};

// Which requests a fault applies to. Requests are numbered from 1 in the order the
// register takes them (the order of Requests()), repeats included; frames answered
// with NAK for being malformed are not requests.
struct Cue {
    enum class Kind { Next, Nth, EveryNth, Command, NthOfCommand };
    Kind kind = Kind::Next;
    std::size_t n = 0;
    std::uint8_t cmd = 0;

    static Cue Next() { return {Kind::Next, 0, 0}; }                    // once, the next one
    static Cue Nth(std::size_t k) { return {Kind::Nth, k, 0}; }         // once, request k
    static Cue EveryNth(std::size_t k) { return {Kind::EveryNth, k, 0}; }  // k, 2k, 3k...
    static Cue ForCommand(std::uint8_t code) { return {Kind::Command, 0, code}; }  // each
    // Once, the k-th request with that code (requests of other codes not counted).
    static Cue NthOfCommand(std::size_t k, std::uint8_t code) {
        return {Kind::NthOfCommand, k, code};
    }

    // `number` counts every request so far, this one included; `numberOfCommand`
    // only those with this one's code.
    bool Matches(std::size_t number, std::size_t numberOfCommand, std::uint8_t code) const {
        switch (kind) {
        case Kind::Next: return true;
        case Kind::Nth: return number == n;
        case Kind::EveryNth: return n != 0 && number % n == 0;
        case Kind::Command: return code == cmd;
        case Kind::NthOfCommand: return code == cmd && numberOfCommand == n;
        }
        return false;
    }
    bool OnceOnly() const {
        return kind == Kind::Next || kind == Kind::Nth || kind == Kind::NthOfCommand;
    }
};

namespace fault {

// NAK instead of the answer. The device refuses the request: the responder is not
// called and nothing is remembered for a repeat.
struct Nak {};
// The answer with its checksum characters off by one.
struct WrongChecksum {};
// SYN bytes, one every `interval`, for `duration`; the answer follows at its end.
struct Syn {
    milliseconds interval{0};
    milliseconds duration{0};
};
// No answer at all. The device took the request and the answer was lost: a repeat of
// it gets the answer back.
struct Silence {};
// `byte` in place of the answer's final ETX.
struct WrongFinalByte {
    std::uint8_t byte = 0x00;
};
// `bytes` sent just before the answer.
struct Garbage {
    Bytes bytes;
};
// Only the first `bytes` bytes of the answer frame.
struct CutAfter {
    std::size_t bytes = 0;
};
// The answer `delay` later than it would have come.
struct Delay {
    milliseconds delay{0};
};
// The answer (garbage included) in pieces, `gap` apart: cut after every `every` bytes
// when `every` is not 0, else before each offset in `at`.
struct Split {
    std::vector<std::size_t> at;
    milliseconds gap{0};
    std::size_t every = 0;
};

}  // namespace fault

using Misbehaviour = std::variant<fault::Nak, fault::WrongChecksum, fault::Syn,
                                  fault::Silence, fault::WrongFinalByte, fault::Garbage,
                                  fault::CutAfter, fault::Delay, fault::Split>;

// Several faults may meet on one request; they combine (garbage and delays add up, the
// shortest cut wins) and are applied in a fixed order: checksum and final byte, cut,
// garbage, then timing (SYN, delay, split). Silence keeps the SYN bytes.
struct Fault {
    Cue cue;
    Misbehaviour what;
};

class VirtualRegister {
public:
    using Responder = std::function<Reply(const Request&)>;

    // Called once for each request that is not a repeat. Without one the device
    // answers with empty data and six status bytes 0x80. An exception from it, or a
    // reply with more than 207 data bytes (std::length_error), leaves Feed.
    void SetResponder(Responder responder);

    void AddFault(Fault fault);
    void ClearFaults();

    // Told of the host's bytes as Feed splits them: each frame, SOH to ETX, before it
    // is answered, and each run of bytes outside a frame (a frame that a new SOH cuts
    // short among them). A frame longer than any request comes as no bytes.
    struct SplitWatcher {
        std::function<void(const Bytes& frame)> frame;
        std::function<void(const Bytes& stray)> stray;
    };
    void WatchSplits(SplitWatcher watcher);

    // Takes bytes as the host wrote them, in any slicing, and returns what the device
    // sends in answer to every request frame they complete. Bytes outside a frame are
    // ignored; an SOH starts a frame afresh; a frame that is malformed (bad checksum,
    // LEN not matching its length, no ENQ, longer than any request) is answered with
    // NAK alone.
    std::vector<Piece> Feed(const std::uint8_t* bytes, std::size_t size);
    std::vector<Piece> Feed(const Bytes& bytes) { return Feed(bytes.data(), bytes.size()); }

    // Every well-formed request taken, in order.
    const std::vector<Request>& Requests() const { return requests_; }
    // Frames answered with NAK for being malformed.
    std::size_t RejectedFrames() const { return rejected_; }

private:
    struct Plan;

    void TakeFrame(std::vector<Piece>& out);
    void ReportStrays();
    void TakeRequest(Request request, std::vector<Piece>& out);
    Plan PlanFor(const Request& request);
    Bytes AnswerTo(const Request& request);

    Responder responder_;
    std::vector<Fault> faults_;
    std::vector<Request> requests_;
    std::size_t rejected_ = 0;

    Bytes frame_;            // the frame coming in, from its SOH
    bool in_frame_ = false;
    bool overlong_ = false;  // the frame passed the longest request: NAK at its ETX
    SplitWatcher watcher_;
    Bytes strays_;           // bytes outside a frame, not yet reported

    // The last request the device took, and its answer as built (before any fault),
    // so that a repeat gets the same bytes again.
    std::optional<Request> last_;
    Bytes last_answer_;
};

}  // namespace ecrsim
