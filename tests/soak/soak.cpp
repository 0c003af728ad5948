// The soak test: many exchanges through the library's entry points against the
// virtual register (ecrsim) on its pseudo-terminal, with a random fault script. For
// every exchange the soak works out, from the script and from its own copy of what the
// register holds, how the exchange must end (a clean answer, NAK, a checksum error, no
// answer) and how long it may take, and compares that with the result record: no
// answer lost or mis-decoded, no exchange longer than its bound.
//
//   ecrlink_soak [--count N] [--seed S] [--max-seconds T] [--ecrsim PATH] [--keep]
//
// Out of `make test`: `make soak` runs it. Exit status 0 only when all N exchanges ran
// and none differed from what the register sent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ecrlink/ecrlink.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Operator fields are drawn up to 25 characters long (see Base), so some exceed this and Check
// then expects just their first 19 characters in the record's Prefix.
constexpr std::size_t MaxPrefix = 19;       // what the library keeps of an answer's prefix
// Check compares no more than this many characters of the answer text. A header line of up to 150
// characters, read back with its attributes, goes past it, so the cut is exercised too; the split
// fields are still compared whole.
constexpr std::size_t AnswerCopyChars = 128;
// A frame is this plus the kept prefix and the data. With operator "07" and data "5;" that is 18 +
// 2 + 2 = 22 bytes, the size from which Expect works out cuts and pieces.
constexpr std::size_t AnswerOverhead = 18;  // SOH LEN SEQ CMD ';' EOT, 6 status, ENQ, 4 checksum, ETX
constexpr long SilenceWaitMs = 5000;        // the library gives up after about 5 s of silence
constexpr long NakQuietMs = 100;            // and ends about one read after a NAK
// How often Run repeats a command whose answer was not clean before it goes on with a new one.
// Every repeat is an exchange of its own: it has its own number, and so its own faults, and counts
// towards --count.
constexpr int RecoveryAttempts = 5;
// Mismatches past this number are still counted and still fail the run, but their texts are
// neither printed nor kept.
constexpr std::size_t ReportedMismatches = 20;
constexpr int ReadyWaitMs = 10000;
constexpr long ProgressEvery = 1000;

// ---- options ---------------------------------------------------------------------

struct Options {
    long count = 20000;
    std::uint64_t seed = 0;
    double maxSeconds = 600;
    std::string ecrsim;
    bool keep = false;
};

// Ends the process with status 2, the same as a failed setup in main, so a caller can tell it from
// status 1, a run that did not pass. The help options come here too, with a null problem. Callers
// rely on it not returning: they have no path of their own after a bad option.
[[noreturn]] void Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "ecrlink_soak: %s\n", problem);
    std::fprintf(stderr,
                 "usage: ecrlink_soak [--count N] [--seed S] [--max-seconds T] [--ecrsim PATH] [--keep]\n"
                 "  --count N        exchanges to run (default 20000)\n"
                 "  --seed S         seed of the fault script and of the commands (default: the time)\n"
                 "  --max-seconds T  stop early and report after T seconds (default 600)\n"
                 "  --ecrsim PATH    the ecrsim program (default: next to this one)\n"
                 "  --keep           keep the script, trace and tape even when all is well\n");
    std::exit(2);
}

// Follows the /proc link to the running program and swaps in the given file name. If the link
// cannot be read the bare name comes back, which access and execv then take relative to the
// current directory, since neither searches PATH.
std::string NextToThisProgram(const char* name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(name) : (self.parent_path() / name).string();
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    o.seed = static_cast<std::uint64_t>(std::time(nullptr));
    o.ecrsim = NextToThisProgram("ecrsim");
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read the value as an option. It must be called once at most for an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        char* end = nullptr;
        if (a == "--count") {
            const std::string v = value();
            o.count = std::strtol(v.c_str(), &end, 10);
            // strtol turns an empty text into 0 with end at the terminator, so the test for a
            // count below 1 is what rejects it. Trailing characters, as in "10x", are caught by
            // *end.
            if (*end != '\0' || o.count < 1) Usage("--count takes a number above 0");
        } else if (a == "--seed") {
            const std::string v = value();
            o.seed = std::strtoull(v.c_str(), &end, 10);
            // Here 0 is a valid seed, so an empty text, which strtoull also reads as 0, needs a
            // test of its own.
            if (*end != '\0' || v.empty()) Usage("--seed takes a decimal number");
        } else if (a == "--max-seconds") {
            const std::string v = value();
            o.maxSeconds = std::strtod(v.c_str(), &end);
            // Written as a negated comparison so that "nan", which strtod accepts, is refused as
            // well: a NaN limit would compare false in Run and the time check would not stop
            // anything.
            if (*end != '\0' || !(o.maxSeconds > 0)) Usage("--max-seconds takes a time above 0");
        } else if (a == "--ecrsim") {
            o.ecrsim = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "-h" || a == "--help") {
            Usage(nullptr);
        } else {
            Usage(("unknown option " + a).c_str());
        }
    }
    return o;
}

// ---- random choices --------------------------------------------------------------

class Random {
public:
    explicit Random(std::uint64_t seed) : gen_(seed) {}

    // Both ends are included, and lo must not be above hi.
    long Between(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(gen_); }
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
    // The vector must not be empty, or the range handed to Between would be 0 to -1. The result
    // refers into the vector, so it has to be copied before a temporary vector goes away.
    template <class T>
    const T& Pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(Between(0, static_cast<long>(from.size()) - 1))];
    }

    // Windows-1251 text as the register keeps it: any byte from 0x20 up but ';'.
    std::string Text(long minLength, long maxLength) {
        // A drawn ';' is thrown away and drawn again, because it would end the field early on the
        // wire and shift the fields behind it. The length still comes out as drawn, and with no
        // zero byte in the range the text survives c_str().
        std::string out;
        const long n = Between(minLength, maxLength);
        while (static_cast<long>(out.size()) < n) {
            const auto c = static_cast<char>(Between(0x20, 0xFF));
            if (c != ';') out += c;
        }
        return out;
    }

private:
    std::mt19937_64 gen_;
};

// Plain trial division over both ends included. The largest bound asked for is 3989, so the cost
// does not matter. A range without a prime gives an empty vector.
std::vector<long> PrimesBetween(long lo, long hi) {
    std::vector<long> out;
    for (long n = std::max(lo, 2L); n <= hi; ++n) {
        bool prime = true;
        for (long d = 2; d * d <= n && prime; ++d) prime = n % d != 0;
        if (prime) out.push_back(n);
    }
    return out;
}

// Two upper-case digits, as in "0A". The script, the article flags on the wire and the escapes in
// mismatch texts share this form, so a change here alters what is sent as well as what is printed.
std::string Hex(std::uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

// ---- the fault script --------------------------------------------------------------

// One "every K: ACTION" line of the script.
struct Rule {
    enum class Kind { Nak, WrongChecksum, Silence, Cut, Final, Garbage, Delay, Syn, Split, SplitAt };
    Kind kind = Kind::Nak;
    long every = 1;
    long only = 0;           // when not 0: the cue "request K", that request alone
    std::size_t count = 0;   // cut N, split N
    Bytes bytes;             // garbage, final
    long ms = 0;             // delay, syn interval, split gap
    long forMs = 0;          // syn duration
    std::vector<std::size_t> at;

    // This text goes into the script file for ecrsim, so its spelling is a contract with that
    // parser, and it also names the faults in the report. A Split rule with count 4 and ms 2
    // becomes "split 4 gap 2ms".
    std::string Action() const {
        std::string s;
        switch (kind) {
        case Kind::Nak: return "nak";
        case Kind::WrongChecksum: return "wrong-checksum";
        case Kind::Silence: return "silence";
        case Kind::Cut: return "cut " + std::to_string(count);
        case Kind::Final: return "final " + Hex(bytes[0]);
        case Kind::Garbage:
            s = "garbage";
            for (std::uint8_t b : bytes) s += " " + Hex(b);
            return s;
        case Kind::Delay: return "delay " + std::to_string(ms) + "ms";
        case Kind::Syn: return "syn every " + std::to_string(ms) + "ms for " + std::to_string(forMs) + "ms";
        case Kind::Split: return "split " + std::to_string(count) + " gap " + std::to_string(ms) + "ms";
        case Kind::SplitAt:
            s = "split at";
            for (std::size_t a : at) s += " " + std::to_string(a);
            return s + " gap " + std::to_string(ms) + "ms";
        }
        return "?";
    }
    // Requests are numbered from 1, so a rule with every = 37 fires on 37, 74, 111 and so on. A
    // non-zero only takes precedence and every is then ignored.
    bool Fires(long request) const { return only != 0 ? request == only : request % every == 0; }
    std::string Cue() const { return only != 0 ? "request " + std::to_string(only) : "every " + std::to_string(every); }
    std::string Line() const { return Cue() + ": " + Action(); }
};

// Sets the kind and the cue alone; the caller fills in the bytes, count or times that the kind
// needs.
Rule Every(long k, Rule::Kind kind) {
    Rule r;
    r.kind = kind;
    r.every = k;
    return r;
}

// Bytes that may come before an answer without acting in any state of the library's
// receiver (no SOH, ETX, EOT, ENQ or NAK): such noise can never end or take over an
// answer, even after a cut-off answer left the receiver inside a frame.
const std::vector<std::uint8_t> HarmlessNoise = {0x16, 0x16, 0x16, 0x00, 0x41, 0x7F, 0xFF, 0x3B, 0x30, 0x80};
// Final bytes in place of ETX that are no control byte the receiver acts on.
const std::vector<std::uint8_t> WrongFinals = {0x04, 0x00, 0x16, 0x41, 0xFF};

// The script for a seed. Each rule fires on the multiples of its own prime, so rules
// meet only on common multiples; Plan below adds them up as ecrsim does. Cuts keep at
// most 12 bytes, which is always short of the ENQ (an answer frame has at least 18
// bytes before its checksum starts), so a cut-off answer leaves the receiver where
// the noise above cannot drive it to a frame's end; the request after each cut gets
// such noise on purpose. The 5 s waits (silence, cut) are rare, about twenty of them
// in 20,000 exchanges, and the slow faults are sized so that a whole run of 20,000
// takes about 3 to 6 minutes whatever the seed.
std::vector<Rule> MakeScript(Random& rnd, long count) {
    // Ranges overlap, for example 37 to 71 and 41 to 83, so primes already taken are removed
    // before each pick. Two rules on the same prime would fire together each time, and one of the
    // faults would not be seen alone. Rules on 41 and 43 first meet at request 1763.
    std::set<long> used;
    auto every = [&](long lo, long hi) {
        std::vector<long> primes = PrimesBetween(lo, hi);
        primes.erase(std::remove_if(primes.begin(), primes.end(), [&](long p) { return used.count(p) != 0; }),
                     primes.end());
        const long k = rnd.Pick(primes);
        used.insert(k);
        return k;
    };
    // Between 1 and most bytes, each picked from HarmlessNoise. 0x16 fills three of its ten places
    // and so turns up more often than the others.
    auto noise = [&](long most) {
        Bytes b;
        const long n = rnd.Between(1, most);
        for (long i = 0; i < n; ++i) b.push_back(rnd.Pick(HarmlessNoise));
        return b;
    };
    using K = Rule::Kind;
    std::vector<Rule> rules;
    rules.push_back(Every(every(37, 71), K::Nak));
    rules.push_back(Every(every(41, 83), K::WrongChecksum));
    Rule final = Every(every(97, 199), K::Final);
    final.bytes = {rnd.Pick(WrongFinals)};
    rules.push_back(final);
    Rule cut = Every(every(1201, 1999), K::Cut);
    // Even with an empty prefix and no data, 12 bytes come before ENQ: SOH, LEN, SEQ, CMD, ';',
    // EOT and six status bytes. A cut after 12 therefore still stops short of it; a higher limit
    // here would break what the noise relies on.
    cut.count = static_cast<std::size_t>(rnd.Between(1, 12));
    rules.push_back(cut);
    // "every K" cannot express one past a multiple, so each request after a cut gets a rule of its
    // own. With cut.every at 1201 and a count of 20000 these are requests 1202, 2403 and so on up
    // to 19217, sixteen rules. The loop draws noise for each, so the count influences the random
    // stream as well as the seed does.
    for (long n = cut.every + 1; n <= count; n += cut.every) {
        Rule afterCut;
        afterCut.kind = K::Garbage;
        afterCut.only = n;
        afterCut.bytes = noise(12);
        rules.push_back(afterCut);
    }
    rules.push_back(Every(every(2503, 3989), K::Silence));
    // Two garbage rules on different primes sometimes meet, for example on request 341 with 11 and
    // 31. Their bytes are then joined, giving up to 12 bytes of noise before one answer.
    for (auto [lo, hi] : {std::pair{11L, 29L}, std::pair{31L, 59L}}) {
        Rule g = Every(every(lo, hi), K::Garbage);
        g.bytes = noise(6);
        rules.push_back(g);
    }
    Rule delay = Every(every(101, 211), K::Delay);
    delay.ms = rnd.Between(20, 400);
    rules.push_back(delay);
    Rule syn = Every(every(151, 307), K::Syn);
    syn.ms = rnd.Between(20, 300);
    syn.forMs = rnd.Between(100, 1000);
    rules.push_back(syn);
    Rule split = Every(every(71, 131), K::Split);
    // At least 2, so Pieces has a divisor, and small enough that even an answer without data falls
    // into several pieces.
    split.count = static_cast<std::size_t>(rnd.Between(2, 16));
    split.ms = rnd.Between(1, 5);
    rules.push_back(split);
    Rule splitAt = Every(every(127, 251), K::SplitAt);
    // The number of offsets is drawn once, when the loop starts. Offsets may repeat or lie beyond
    // the end of a short answer; Pieces leaves those out of its count.
    for (long i = rnd.Between(1, 4); i > 0; --i) splitAt.at.push_back(static_cast<std::size_t>(rnd.Between(1, 60)));
    splitAt.ms = rnd.Between(0, 10);
    rules.push_back(splitAt);
    return rules;
}

// What the rules of one request add up to, as ecrsim combines them: garbage and
// delays add up, the shortest cut wins, a later SYN or split rule replaces an earlier
// one; NAK replaces the answer, silence drops whatever is left.
struct Plan {
    bool nak = false;
    bool silence = false;
    bool wrongChecksum = false;
    // Expect asks just whether a final byte is set. Which one it is does not matter, since the
    // values in WrongFinals all lead to the same outcome.
    std::optional<std::uint8_t> finalByte;
    std::optional<std::size_t> cut;
    Bytes garbage;
    long synInterval = 0;
    long synDuration = 0;
    long delay = 0;
    // Points into the vector of rules given to PlanFor, so a plan must not outlive that vector or
    // a change to it.
    const Rule* split = nullptr;
    std::string names;

    bool Any() const { return !names.empty(); }
};

// Goes through the rules in script order, and that order counts: for SYN and split the last one
// that fires wins. The action texts are gathered in names, which stays empty when no rule fires,
// and that is what Any tests.
Plan PlanFor(long request, const std::vector<Rule>& rules) {
    Plan p;
    for (const Rule& r : rules) {
        if (!r.Fires(request)) continue;
        p.names += (p.names.empty() ? "" : ", ") + r.Action();
        switch (r.kind) {
        case Rule::Kind::Nak: p.nak = true; break;
        case Rule::Kind::WrongChecksum: p.wrongChecksum = true; break;
        case Rule::Kind::Silence: p.silence = true; break;
        // value_or makes the first cut compare with itself, so it is taken as it is; a later one
        // replaces it only when it is shorter.
        case Rule::Kind::Cut: p.cut = std::min(p.cut.value_or(r.count), r.count); break;
        case Rule::Kind::Final: p.finalByte = r.bytes[0]; break;
        case Rule::Kind::Garbage: p.garbage.insert(p.garbage.end(), r.bytes.begin(), r.bytes.end()); break;
        case Rule::Kind::Delay: p.delay += r.ms; break;
        case Rule::Kind::Syn:
            p.synInterval = r.ms;
            p.synDuration = r.forMs;
            break;
        case Rule::Kind::Split:
        case Rule::Kind::SplitAt: p.split = &r; break;
        }
    }
    return p;
}

// The pieces ecrsim writes `size` bytes in (size > 0).
std::size_t Pieces(const Rule* split, std::size_t size) {
    if (split == nullptr) return 1;
    if (split->kind == Rule::Kind::Split) return 1 + (size - 1) / split->count;
    std::set<std::size_t> cuts;
    for (std::size_t a : split->at)
        if (a > 0 && a < size) cuts.insert(a);
    return 1 + cuts.size();
}

// ---- how an exchange must end ------------------------------------------------------

enum class Outcome { Clean, ChecksumError, Nak, NoAnswerAtOnce, NoAnswerAfterWait, Count };
const char* const OutcomeNames[] = {"clean answer", "checksum error", "NAK", "no answer (bad final byte)",
                                    "no answer (5 s wait)"};

struct Expectation {
    Outcome outcome = Outcome::Clean;
    long nominalMs = 0;  // when the exchange should end
    long lowMs = 0;      // bounds on its length
    long highMs = 0;
};

// `frameSize` is the answer frame ecrsim builds; the plan damages and times it.
Expectation Expect(const Plan& p, std::size_t frameSize) {
    Expectation e;
    std::size_t size = p.nak ? 1 : frameSize;
    // A cut at or beyond the frame's end removes nothing, and a NAK replaces the frame, so neither
    // case counts as cut off.
    const bool cutOff = !p.nak && p.cut && *p.cut < size;
    if (cutOff) size = *p.cut;
    // Noise goes out together with the answer, so it adds to the bytes that are split and thereby
    // to the gaps. The cut is applied before this, to the frame alone.
    size += p.garbage.size();
    // Whole intervals only: a SYN every 300 ms for 1000 ms gives 3 bytes, the last at 900 ms. With
    // an interval longer than the duration there is none, and the silence is then counted from 0.
    const long synBytes = p.synInterval > 0 ? p.synDuration / p.synInterval : 0;
    const long lastSyn = synBytes * p.synInterval;
    // There is one gap fewer than there are pieces: 22 bytes in pieces of 4 are 6 pieces, so a gap
    // of 2 ms adds 10 ms.
    const auto gaps = static_cast<long>(Pieces(p.split, size) - 1) * (p.split ? p.split->ms : 0);
    const long answerEnd = p.synDuration + p.delay + gaps;
    // The order of these branches is the order of precedence when several faults meet. Silence
    // leaves nothing to judge, a NAK leaves no frame, a cut frame has no final byte, and a bad
    // final byte ends the exchange before its checksum can count. Swapping branches would predict
    // the wrong result on common multiples.
    if (p.silence) {
        e.outcome = Outcome::NoAnswerAfterWait;
        e.nominalMs = lastSyn + SilenceWaitMs;
    } else if (p.nak) {
        e.outcome = Outcome::Nak;
        e.nominalMs = answerEnd + NakQuietMs;
    } else if (cutOff) {
        e.outcome = Outcome::NoAnswerAfterWait;
        e.nominalMs = answerEnd + SilenceWaitMs;
    } else if (p.finalByte) {
        e.outcome = Outcome::NoAnswerAtOnce;
        e.nominalMs = answerEnd;
    } else if (p.wrongChecksum) {
        e.outcome = Outcome::ChecksumError;
        e.nominalMs = answerEnd;
    } else {
        e.nominalMs = answerEnd;
    }
    // Only the waits have a real lower bound, so giving up too early is a mismatch as well.
    // Silence after a last SYN at 900 ms gives a nominal 5900 ms and bounds of 5400 to 9900 ms.
    // The other outcomes may end as early as they like, and the margin above covers scheduling and
    // transfer.
    if (e.outcome == Outcome::NoAnswerAfterWait) {
        e.lowMs = e.nominalMs - SilenceWaitMs / 10;
        e.highMs = e.nominalMs + 4000;
    } else {
        e.lowMs = 0;
        e.highMs = e.nominalMs + (e.outcome == Outcome::Nak ? 1500 : 1000);
    }
    return e;
}

// ---- the register as the soak expects it -------------------------------------------

// Status byte 0 (this command) and byte 1 (the register's state) as ecrsim sets them.
namespace bits {
constexpr std::uint8_t BadArguments = 0x02, WrongState = 0x04, NotFound = 0x10;
constexpr std::uint8_t FiscalOpen = 0x01, Paid = 0x04, DayOpen = 0x08;
}  // namespace bits

struct Answer {
    std::vector<std::string> fields;  // each sent followed by ';'
    std::uint8_t error = 0;
    std::uint8_t state = 0;

    // Every field is closed by its own ';', so "12.50" and "0.00" give "12.50;0.00;", an empty
    // field gives ";" and a failed command, which has no fields, gives an empty text.
    std::string Data() const {
        std::string d;
        for (const std::string& f : fields) d += f + ';';
        return d;
    }
};

// Adding 5 before the division rounds to the cent: 12345 thousandths give 12350 / 10 = 1235 and so
// "12.35".
std::string Money(std::int64_t milli) {  // two decimals, halves away from zero (never negative here)
    const std::int64_t cents = (milli + 5) / 10;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64 ".%02" PRId64, cents / 100, cents % 100);
    return buf;
}

struct Article {
    long code;
    std::string name;
    long department, tax;
    unsigned flags;
    std::int64_t price;  // thousandths
};

// Just enough of the register for the commands the soak sends, computed independently
// of ecrsim: amounts are whole thousandths.
class Register {
public:
    struct Receipt {
        long number = 0;
        std::vector<std::int64_t> sums;
        std::vector<std::int64_t> payments;
        std::int64_t Total() const { return Sum(sums); }
        std::int64_t PaidSoFar() const { return Sum(payments); }
        // Requires a payment even when the total is 0. A receipt with nothing to pay therefore
        // counts as paid only after a Pay, which records a payment of 0.
        bool PaidInFull() const { return !payments.empty() && PaidSoFar() >= Total(); }
        static std::int64_t Sum(const std::vector<std::int64_t>& v) {
            std::int64_t s = 0;
            for (auto x : v) s += x;
            return s;
        }
    };

    // The day counts as open once a receipt was closed since the last closing report; an open or
    // cancelled receipt does not change that. The receipt bits are added on top, so an unpaid
    // receipt on an open day gives 0x09.
    std::uint8_t State() const {
        std::uint8_t s = closedToday_ > 0 ? bits::DayOpen : 0;
        if (receipt) s |= bits::FiscalOpen;
        if (receipt && receipt->PaidInFull()) s |= bits::Paid;
        return s;
    }
    Answer Done(std::vector<std::string> fields = {}) const { return {std::move(fields), 0, State()}; }
    Answer Fail(std::uint8_t error) const { return {{}, error, State()}; }

    Answer SetHeader(long line, const std::string& text, long attributes) {
        if (line < 1 || line > 16) return Fail(bits::BadArguments);
        header_[line] = {text, std::to_string(attributes)};
        return Done();
    }
    // Two different refusals: a line outside 1 to 16 is a bad argument, while a valid line that
    // was not written yet is not found.
    Answer GetHeader(long line) const {
        if (line < 1 || line > 16) return Fail(bits::BadArguments);
        const auto it = header_.find(line);
        if (it == header_.end()) return Fail(bits::NotFound);
        return Done({it->second.first, it->second.second});
    }
    Answer SetSerial(const std::string& s) {
        serial_ = s;
        return Done();
    }
    Answer GetSerial() const { return Done({serial_}); }

    // A known code is overwritten in its place and a new one goes to the end. An article thus
    // keeps the index it got first, which IndexOf and ByIndex depend on.
    Answer Program(const Article& a) {
        const auto it = std::find_if(articles.begin(), articles.end(), [&](const Article& x) { return x.code == a.code; });
        if (it != articles.end())
            *it = a;
        else
            articles.push_back(a);
        return Done();
    }
    Answer IndexOf(long code) const {
        for (std::size_t i = 0; i < articles.size(); ++i)
            if (articles[i].code == code) return Done({std::to_string(i + 1)});
        return Fail(bits::NotFound);
    }
    // Index counts from 1, in the order in which the codes were first programmed. The price is
    // kept in thousandths but answered rounded to cents, so an article programmed at 12.345 reads
    // back as 12.35.
    Answer ByIndex(long index) const {
        if (index < 1 || static_cast<std::size_t>(index) > articles.size()) return Fail(bits::NotFound);
        const Article& a = articles[static_cast<std::size_t>(index - 1)];
        return Done({std::to_string(a.code), a.name, std::to_string(a.department), std::to_string(a.tax),
                     Hex(static_cast<std::uint8_t>(a.flags)), Money(a.price)});
    }
    const Article* Find(long code) const {
        for (const Article& a : articles)
            if (a.code == code) return &a;
        return nullptr;
    }

    // The number is used up on opening, so a cancelled receipt leaves a gap and the next one takes
    // the number after it.
    Answer Open() {
        if (receipt) return Fail(bits::WrongState);
        receipt.emplace();
        receipt->number = ++lastReceipt_;
        return Done({std::to_string(receipt->number)});
    }
    // price: thousandths, or none for the article's own price.
    Answer Sell(long code, std::int64_t quantity, std::optional<std::int64_t> price) {
        // The first payment ends the sales, even if it covers only a part. This test comes before
        // the article lookup, so an unknown code on a closed receipt is reported as a wrong state.
        // With a price given the article is not looked up at all, and a code that was not
        // programmed can be sold.
        if (!receipt || !receipt->payments.empty()) return Fail(bits::WrongState);
        if (!price) {
            const Article* a = Find(code);
            if (a == nullptr) return Fail(bits::NotFound);
            price = a->price;
        }
        // Thousandths times thousandths are millionths; dividing by 10000 gives cents, and times
        // 10 goes back to thousandths. For 1.500 at 12.345: 1500 * 12345 = 18517500, plus 5000 and
        // divided gives 1852, so the sum is 18520, or 18.52.
        const std::int64_t sum = (quantity * *price + 5000) / 10000 * 10;  // to the cent, halves up
        receipt->sums.push_back(sum);
        return Done({Money(sum), Money(receipt->Total())});
    }
    Answer Pay(std::int64_t amount) {
        if (!receipt || receipt->PaidInFull()) return Fail(bits::WrongState);
        // An amount of 0 stands for whatever is still due. It is replaced before it is stored, so
        // the payments add up to the total.
        if (amount == 0) amount = receipt->Total() - receipt->PaidSoFar();
        receipt->payments.push_back(amount);
        const std::int64_t left = receipt->Total() - receipt->PaidSoFar();
        // First what is still due, then the change, one of them at least being 0. Paying 25.00 on
        // a total of 20.00 leaves -5000, so the answer is "0.00" and "5.00".
        return Done({Money(std::max<std::int64_t>(left, 0)), Money(std::max<std::int64_t>(-left, 0))});
    }
    Answer Close() {
        if (!receipt || receipt->PaidSoFar() < receipt->Total()) return Fail(bits::WrongState);
        const long number = receipt->number;
        receipt.reset();
        ++closedToday_;
        return Done({std::to_string(number)});
    }
    Answer Cancel() {
        if (!receipt) return Fail(bits::WrongState);
        receipt.reset();
        return Done();
    }
    // Both kinds of report answer with the number of the current day, but only the closing one
    // moves it on. From the start, a plain report and a closing one after it both answer 1, and
    // the next report answers 2.
    Answer Report(bool closesDay) {
        if (receipt) return Fail(bits::WrongState);
        const long day = lastZ_ + 1;
        if (closesDay) {
            lastZ_ = day;
            closedToday_ = 0;
        }
        return Done({std::to_string(day)});
    }

    std::optional<Receipt> receipt;
    std::vector<Article> articles;

private:
    std::map<long, std::pair<std::string, std::string>> header_;
    // Must equal the serial number ecrsim starts with, because a GetSerial may come before the
    // first SetSerial and is compared with this.
    std::string serial_ = "SIM00000001";
    long lastReceipt_ = 0;
    long closedToday_ = 0;
    long lastZ_ = 0;
};

// ---- the commands --------------------------------------------------------------------

// One command: how to send it, what its data must be, and what the register does.
struct Command {
    std::string name;
    std::uint8_t code = 0;
    std::string operatorField;  // the first field, which comes back as the answer's prefix
    // Starts with the operator field and its ';' from Base, and each builder appends its own
    // fields. Check compares it with the request text in the record.
    std::string request;        // the command data the entry point must build
    std::function<CmdResult*()> send;
    std::function<Answer(Register&)> run;
};

// With two decimals the last digit is cut off, not rounded: 12345 would give "12.34". Callers must
// therefore ask for two only when milli is a multiple of 10.
std::string Decimals(std::int64_t milli, int decimals) {
    char buf[40];
    if (decimals == 3)
        std::snprintf(buf, sizeof buf, "%" PRId64 ".%03" PRId64, milli / 1000, milli % 1000);
    else
        std::snprintf(buf, sizeof buf, "%" PRId64 ".%02" PRId64, milli / 1000, milli % 1000 / 10);
    return buf;
}

// A price or quantity as a host may type it: "12", "12.5", "12.50", "12.345".
std::string TypedAmount(Random& rnd, std::int64_t milli) {
    if (milli % 1000 == 0 && rnd.Chance(0.5)) return std::to_string(milli / 1000);
    if (milli % 100 == 0 && rnd.Chance(0.5))
        return std::to_string(milli / 1000) + "." + std::to_string(milli % 1000 / 100);
    return Decimals(milli, milli % 10 == 0 && rnd.Chance(0.5) ? 2 : 3);
}

// Each builder draws its arguments, writes the request text it expects from them and binds the
// same values into send and run. The model is read but not changed here; it moves on only when
// Exchange calls run.
class Commands {
public:
    Commands(Random& rnd, const Register& reg) : rnd_(rnd), reg_(reg) {}

    Command SetHeader() {
        const long line = Line();
        // One text in five may be up to 150 characters long, enough for the answer to a later
        // GetHeader to exceed AnswerCopyChars.
        const std::string text = rnd_.Text(0, rnd_.Chance(0.2) ? 150 : 40);
        const long attributes = rnd_.Between(0, 99);
        Command c = Base("SetHeaderFooter", 0x22);
        c.request += std::to_string(line) + ";" + text + ";" + std::to_string(attributes) + ";";
        // The operator field is copied into s1 here because the lambda outlives the local c. The
        // others repeat this pattern.
        c.send = [s1 = c.operatorField, line, text, attributes] {
            std::int32_t err = -1;
            return SetHeaderFooter(s1.c_str(), static_cast<std::int32_t>(line), text.c_str(),
                                   static_cast<std::int32_t>(attributes), &err);
        };
        c.run = [=](Register& r) { return r.SetHeader(line, text, attributes); };
        return c;
    }
    Command GetHeader() {
        const long line = Line();
        Command c = Base("GetHeaderFooter", 0x23);
        c.request += std::to_string(line) + ";";
        c.send = [s1 = c.operatorField, line] {
            std::int32_t err = -1;
            return GetHeaderFooter(s1.c_str(), static_cast<std::int32_t>(line), &err);
        };
        c.run = [=](Register& r) { return r.GetHeader(line); };
        return c;
    }
    Command SetSerial() {
        const std::string serial = rnd_.Text(0, 30);
        Command c = Base("SetSerialNumber", 0x41);
        c.request += serial + ";";
        c.send = [s1 = c.operatorField, serial] {
            std::int32_t err = -1;
            return SetSerialNumber(s1.c_str(), serial.c_str(), &err);
        };
        c.run = [=](Register& r) { return r.SetSerial(serial); };
        return c;
    }
    Command GetSerial() {
        Command c = Base("GetSerialNumber", 0x42);
        c.send = [s1 = c.operatorField] {
            std::int32_t err = -1;
            return GetSerialNumber(s1.c_str(), &err);
        };
        c.run = [](Register& r) { return r.GetSerial(); };
        return c;
    }
    Command ProgramArticle() {
        // An initializer list in braces is evaluated from left to right, so these draws have a
        // fixed order. As arguments of an ordinary function call they could be drawn in any order
        // and a seed would no longer repeat.
        Article a{ArticleCode(), rnd_.Text(0, 30), rnd_.Between(0, 20), rnd_.Between(0, 5),
                  static_cast<unsigned>(rnd_.Between(0, 255)), rnd_.Between(0, 9999999)};
        const std::string price = TypedAmount(rnd_, a.price);
        Command c = Base("ProgrammingArticle", 0x24);
        c.request += std::to_string(a.code) + ";" + a.name + ";" + std::to_string(a.department) + ";" +
                     std::to_string(a.tax) + ";" + Hex(static_cast<std::uint8_t>(a.flags)) + ";" + price + ";";
        c.send = [s1 = c.operatorField, a, price] {
            std::int32_t err = -1;
            return ::ProgrammingArticle(s1.c_str(), static_cast<std::int32_t>(a.code), a.name.c_str(),
                                        static_cast<std::int32_t>(a.department), static_cast<std::int32_t>(a.tax),
                                        static_cast<std::int32_t>(a.flags), price.c_str(), &err);
        };
        c.run = [=](Register& r) { return r.Program(a); };
        return c;
    }
    Command ArticleByIndex() {
        // Goes one past the last article so that the not-found answer comes up too; with no
        // article programmed yet, index 1 is that case.
        const long index = rnd_.Between(1, static_cast<long>(reg_.articles.size()) + 1);
        Command c = Base("GetArticulDataByIndex", 0x26);
        c.request += std::to_string(index) + ";";
        c.send = [s1 = c.operatorField, index] {
            std::int32_t err = -1;
            return GetArticulDataByIndex(s1.c_str(), static_cast<std::int32_t>(index), &err);
        };
        c.run = [=](Register& r) { return r.ByIndex(index); };
        return c;
    }
    Command ArticleIndex() {
        const long code = ArticleCode();
        Command c = Base("GetArticulIndex", 0x25);
        c.request += std::to_string(code) + ";";
        c.send = [s1 = c.operatorField, code] {
            std::int32_t err = -1;
            return GetArticulIndex(s1.c_str(), static_cast<std::int32_t>(code), &err);
        };
        c.run = [=](Register& r) { return r.IndexOf(code); };
        return c;
    }
    Command Report() {
        // True stands for the report that closes the day, sent as 0; the other kind is sent as 1.
        // Both are refused while a receipt is open.
        const bool z = rnd_.Chance(0.3);
        Command c = Base("DoZXReport", 0xA1);
        c.request += z ? "0;" : "1;";
        c.send = [s1 = c.operatorField, z] {
            std::int32_t err = -1;
            return DoZXReport(s1.c_str(), z ? 0 : 1, &err);
        };
        c.run = [=](Register& r) { return r.Report(z); };
        return c;
    }

    Command OpenReceipt() {
        const long cashier = rnd_.Between(1, 9);
        Command c = Base("OpenFiscalReceipt", 0x63);
        c.request += std::to_string(cashier) + ";0;0;";
        c.send = [s1 = c.operatorField, cashier] {
            std::int32_t err = -1;
            return OpenFiscalReceipt(s1.c_str(), static_cast<std::int32_t>(cashier), 0, 0, &err);
        };
        c.run = [](Register& r) { return r.Open(); };
        return c;
    }
    // SaleArticle with exact cents and thousandths, or SellItem with typed texts and
    // now and then the article's own price.
    Command Sell() {
        const long code = ArticleCode();
        // Half of the quantities are whole, 1 to 5, and the rest run from 0.001 to 10.000 in
        // thousandths.
        const std::int64_t quantity = rnd_.Chance(0.5) ? rnd_.Between(1, 5) * 1000 : rnd_.Between(1, 10000);
        if (rnd_.Chance(0.6)) {
            const std::int64_t cents = rnd_.Between(1, 99999);
            Command c = Base("SaleArticle", 0x64);
            c.request += std::to_string(code) + ";" + Decimals(quantity, 3) + ";" + Decimals(cents * 10, 2) + ";";
            // The entry point takes the price before the quantity, while the request has the
            // quantity first. Cents and thousandths become doubles only here, and Check then
            // demands the exact decimal text back, so an error in the library's rounding shows up
            // in Request.
            c.send = [s1 = c.operatorField, code, quantity, cents] {
                std::int32_t err = -1;
                return SaleArticle(s1.c_str(), static_cast<std::int32_t>(code), static_cast<double>(cents) / 100.0,
                                   static_cast<double>(quantity) / 1000.0, &err);
            };
            c.run = [=](Register& r) { return r.Sell(code, quantity, cents * 10); };
            return c;
        }
        const std::string qty = TypedAmount(rnd_, quantity);
        // No price is different from a price of 0: the first is sent as an empty field and makes
        // the register use the article's own price, or answer not found, while the second is sent
        // as a typed zero.
        std::optional<std::int64_t> price;
        if (rnd_.Chance(0.6)) price = rnd_.Between(0, 999999);
        const std::string priceText = price ? TypedAmount(rnd_, *price) : "";
        Command c = Base("SellItem", 0x64);
        c.request += std::to_string(code) + ";" + qty + ";" + priceText + ";";
        c.send = [s1 = c.operatorField, code, qty, priceText] {
            std::int32_t err = -1;
            return SellItem(s1.c_str(), static_cast<std::int32_t>(code), qty.c_str(), priceText.c_str(), &err);
        };
        c.run = [=](Register& r) { return r.Sell(code, quantity, price); };
        return c;
    }
    // amount in cents; 0 pays what is due.
    Command Pay(std::int64_t cents) {
        const long type = rnd_.Between(0, 1);
        Command c = Base("Total", 0x67);
        c.request += std::to_string(type) + ";" + Decimals(cents * 10, 2) + ";";
        c.send = [s1 = c.operatorField, type, cents] {
            std::int32_t err = -1;
            return Total(s1.c_str(), static_cast<std::int32_t>(type), static_cast<double>(cents) / 100.0, &err);
        };
        c.run = [=](Register& r) { return r.Pay(cents * 10); };
        return c;
    }
    Command Close() {
        Command c = Base("CloseFiscalReceipt", 0x65);
        c.request += "0;";
        c.send = [s1 = c.operatorField] {
            std::int32_t err = -1;
            return CloseFiscalReceipt(s1.c_str(), 0, &err);
        };
        c.run = [](Register& r) { return r.Close(); };
        return c;
    }
    Command Cancel() {
        Command c = Base("OperationCancel", 0x6B);
        c.request += "0;";
        c.send = [s1 = c.operatorField] {
            std::int32_t err = -1;
            return OperationCancel(s1.c_str(), 0, &err);
        };
        c.run = [](Register& r) { return r.Cancel(); };
        return c;
    }

private:
    Command Base(const char* name, std::uint8_t code) {
        Command c;
        c.name = name;
        c.code = code;
        // Half numbers, half free text of 0 to 25 characters, so the prefix is tried empty, with
        // bytes above 0x7F and longer than MaxPrefix.
        c.operatorField = rnd_.Chance(0.5) ? std::to_string(rnd_.Between(0, 99)) : rnd_.Text(0, 25);
        c.request = c.operatorField + ";";
        return c;
    }
    // Mostly 1 to 16; now and then a line the register refuses.
    long Line() { return rnd_.Chance(0.03) ? rnd_.Pick(std::vector<long>{0, 17, -1, 99}) : rnd_.Between(1, 16); }
    // Forty codes are few enough that articles are programmed again and looked up successfully,
    // and enough that some are still unknown for a good while.
    long ArticleCode() { return rnd_.Between(1, 40); }

    Random& rnd_;
    const Register& reg_;
};

// ---- ecrsim as a child ----------------------------------------------------------------

class Ecrsim {
public:
    // After a failed pipe both members stay -1, and after a failed fork the pipe has no writer
    // left. Either way there is no exception: ReadyLine returns an empty text and main gives up.
    Ecrsim(const std::string& program, const std::vector<std::string>& args, const std::string& stderrFile) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out[1], STDOUT_FILENO);
            if (err >= 0) dup2(err, STDERR_FILENO);
            close(out[0]);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // Comes back only if the program could not be started. _exit then leaves without
            // flushing output buffers copied from the parent or running its exit handlers, and the
            // end of the child closes the pipe, which ReadyLine notices.
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // The parent must give up its copy of the write end, or read would not report the end of
        // the pipe when the child dies and ReadyLine would wait out its full time.
        close(out[1]);
        out_ = out[0];
    }
    ~Ecrsim() {
        Stop();
        if (out_ >= 0) close(out_);
    }

    // The port's path, the first line ecrsim writes; "" when none came in time.
    std::string ReadyLine() {
        std::string line;
        const auto until = Clock::now() + std::chrono::milliseconds(ReadyWaitMs);
        while (Clock::now() < until) {
            // Polls in steps of 100 ms so the time limit is checked even when nothing arrives. A
            // closed pipe also wakes poll; read then returns 0 and the loop ends, dropping any
            // half line.
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }

    // Its exit status after SIGTERM, or -1.
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// ---- the run --------------------------------------------------------------------------

struct OutcomeFigures {
    long count = 0;
    // Starts below any real time, so the first exchange of an outcome is recorded even if it took
    // 0 microseconds.
    long slowestUs = -1;
    long slowestExchange = 0;
    std::string slowestFaults;
};

class Soak {
public:
    // The order of the members matters: fired_ takes its size from rules_ after the move into it,
    // and commands_ keeps a reference to model_, declared before it. A Soak must therefore stay
    // where it was built. It draws from the same generator that made the script.
    Soak(const Options& o, std::vector<Rule> rules, Random& rnd)
        : options_(o), rules_(std::move(rules)), rnd_(rnd), commands_(rnd, model_), fired_(rules_.size()) {}

    // Runs until the count or the time is used up. Returns false when stopped by time.
    bool Run() {
        start_ = Clock::now();
        long nextProgress = ProgressEvery;
        while (exchanges_ < options_.count) {
            // Looked at between commands only, so a command and its repeats are finished first and
            // the run may go over the limit by their waits.
            if (Seconds() > options_.maxSeconds) return false;
            if (exchanges_ >= nextProgress) {
                std::printf("%ld exchanges, %.1f s, %ld mismatches\n", exchanges_, Seconds(), mismatchCount_);
                std::fflush(stdout);
                nextProgress += ProgressEvery;
            }
            const Command c = Next();
            const bool answered = Exchange(c, false);
            // Repeats the same command until the script allows a clean answer. The count is tested
            // here as well, so that repeats cannot run past --count. If all attempts fail, the run
            // goes on with a new command and the model stays as far as the register got.
            for (int i = 0; !answered && i < RecoveryAttempts && exchanges_ < options_.count; ++i)
                if (Exchange(c, true)) break;
        }
        return true;
    }

    void Report(bool complete) const {
        std::printf("\nexchanges: %ld of %ld%s in %.1f s (%ld of them repeats with SendLast(0))\n", exchanges_,
                    options_.count, complete ? "" : " (stopped: time limit)", Seconds(), repeats_);
        std::printf("%-28s %8s %12s  %s\n", "outcome", "count", "slowest ms", "(exchange: faults)");
        for (std::size_t i = 0; i < static_cast<std::size_t>(Outcome::Count); ++i) {
            const OutcomeFigures& f = figures_[i];
            std::printf("%-28s %8ld %12.1f  ", OutcomeNames[i], f.count,
                        static_cast<double>(std::max(f.slowestUs, 0L)) / 1000.0);
            if (f.count > 0) std::printf("(#%ld: %s)", f.slowestExchange, f.slowestFaults.empty() ? "none" : f.slowestFaults.c_str());
            std::printf("\n");
        }
        std::printf("clean answers that came through noise, SYN, delays or pieces: %ld\n", cleanThroughFaults_);
        std::printf("rules fired:\n");
        long onceRules = 0, onceFired = 0;
        // The rules for single requests are added up into one line, since there may be many of
        // them. fired_ runs parallel to rules_, so both are read with the same index.
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            if (rules_[i].only != 0) {
                ++onceRules;
                onceFired += fired_[i];
            } else {
                std::printf("  %6ld  %s\n", fired_[i], rules_[i].Line().c_str());
            }
        }
        if (onceRules > 0) std::printf("  %6ld  request K: garbage (the %ld requests after a cut)\n", onceFired, onceRules);
        std::printf("receipts closed: %ld, commands:", receiptsClosed_);
        for (const auto& [name, n] : perCommand_) std::printf(" %s %ld,", name.c_str(), n);
        std::printf("\nmismatches: %ld\n", mismatchCount_);
        for (const std::string& m : mismatches_) std::printf("  %s\n", m.c_str());
    }

    long Mismatches() const { return mismatchCount_; }
    long Exchanges() const { return exchanges_; }

private:
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // The next command: a receipt in progress goes on now and then, else settings are
    // written and read back.
    Command Next() {
        if (receiptWanted_ > 0 && rnd_.Chance(0.6)) return ReceiptStep();
        if (receiptWanted_ == 0 && rnd_.Chance(0.04)) {
            receiptWanted_ = rnd_.Between(1, 5);
            receiptStarted_ = false;
            return ReceiptStep();
        }
        const long pick = rnd_.Between(0, 99);
        if (pick < 25) return commands_.SetHeader();
        if (pick < 50) return commands_.GetHeader();
        if (pick < 58) return commands_.SetSerial();
        if (pick < 66) return commands_.GetSerial();
        if (pick < 78) return commands_.ProgramArticle();
        if (pick < 90) return commands_.ArticleByIndex();
        if (pick < 97) return commands_.ArticleIndex();
        return commands_.Report();
    }

    // What the receipt needs next, as the register holds it.
    Command ReceiptStep() {
        const auto& r = model_.receipt;
        if (!r) {
            if (!receiptStarted_) {
                receiptStarted_ = true;
                return commands_.OpenReceipt();
            }
            // The caller needs a command in any case, so a harmless read ends the sequence. With
            // receiptWanted_ back at 0, Next may start another receipt.
            receiptWanted_ = 0;  // closed, or it never opened: done
            return commands_.GetSerial();
        }
        if (r->payments.empty() && static_cast<long>(r->sums.size()) < receiptWanted_) return commands_.Sell();
        if (rnd_.Chance(0.03)) return commands_.Cancel();
        if (!r->PaidInFull()) {
            // Exact, because sums are rounded to whole cents and payments are made in cents. A
            // part payment needs at least 2 cents due, so that 1 to dueCents - 1 is a valid range,
            // and is tried only as the first payment.
            const std::int64_t dueCents = (r->Total() - r->PaidSoFar()) / 10;
            if (dueCents > 1 && r->payments.empty() && rnd_.Chance(0.4)) return commands_.Pay(rnd_.Between(1, dueCents - 1));
            if (rnd_.Chance(0.3)) return commands_.Pay(dueCents + rnd_.Between(0, 10000));  // with change
            return commands_.Pay(0);
        }
        return commands_.Close();
    }

    // One exchange; true when a clean answer came (no link flag was due).
    bool Exchange(const Command& c, bool repeatLast) {
        const long number = ++exchanges_;  // ecrsim counts every request, repeats too
        // A repeat goes out under the sequence number of the original, so only new commands move
        // the counter. It wraps from 255 to 0 like any 8-bit value.
        if (repeatLast) ++repeats_;
        else seq_ = static_cast<std::uint8_t>(seq_ + 1);
        ++perCommand_[c.name];
        // Maps the counter to 0x20 to 0x7E: 1 gives 0x21, 94 gives 0x7E, 95 gives 0x20 again, and
        // 255 gives 65 + 0x20 = 0x61.
        const std::uint8_t wireSeq = static_cast<std::uint8_t>(seq_ % 95 + 0x20);
        // The same SEQ and code as the last command taken mean that the register sends its stored
        // answer again and does not run the command twice. Without this rule a repeated sale would
        // be added twice in the model.
        const bool repeat = lastTaken_ && lastTaken_->first == wireSeq && lastTaken_->second == c.code;
        const Plan plan = PlanFor(number, rules_);

        Answer answer;
        if (repeat) {
            answer = lastAnswer_;
        } else if (!plan.nak) {
            // Runs even when the answer will be dropped, cut or damaged: those faults hit the
            // answer, not the command, and the register has already acted. Only a NAK means that
            // it was not taken; then lastTaken_ keeps its old value and the repeat is run as new.
            answer = c.run(model_);
            lastTaken_ = {wireSeq, c.code};
            lastAnswer_ = answer;
            if (c.code == 0x65 && answer.error == 0) ++receiptsClosed_;
        }
        const std::string data = answer.Data();
        const std::size_t frameSize = AnswerOverhead + std::min(c.operatorField.size(), MaxPrefix) + data.size();
        const Expectation e = Expect(plan, frameSize);

        const auto t0 = Clock::now();
        CmdResult* r = nullptr;
        if (repeatLast) {
            // SendLast gives back a status and no record, so the result of a repeat is read from
            // the record that the original send returned.
            if (SendLast(0) != 0) Problem("SendLast(0) refused");
            r = record_;
        } else {
            r = c.send();
            record_ = r;
        }
        const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        const long ms = us / 1000;

        // Filed under the outcome the script called for, not the one seen, so the counts describe
        // the script even when there are mismatches.
        OutcomeFigures& f = figures_[static_cast<std::size_t>(e.outcome)];
        ++f.count;
        if (us > f.slowestUs) {
            f.slowestUs = us;
            f.slowestExchange = number;
            f.slowestFaults = plan.names;
        }
        if (e.outcome == Outcome::Clean && plan.Any()) ++cleanThroughFaults_;
        if (ms < e.lowMs || ms > e.highMs)
            Problem("took " + std::to_string(ms) + " ms, bound " + std::to_string(e.lowMs) + ".." +
                    std::to_string(e.highMs) + " ms");
        Check(c, e, answer, r);
        EndOfExchange(number, c, plan);
        for (std::size_t i = 0; i < rules_.size(); ++i)
            if (rules_[i].Fires(number)) ++fired_[i];
        // Answers from the prediction as well. Which commands follow thus depends on the seed and
        // the count and not on the library's behaviour, and a failing run can be repeated exactly.
        return e.outcome == Outcome::Clean;
    }

    // Command, request and status are compared for each outcome; the rest only where a whole
    // answer arrived. It goes on after most differences, so one mismatch line can name several.
    void Check(const Command& c, const Expectation& e, const Answer& answer, const CmdResult* r) {
        auto differ = [&](const std::string& what, const std::string& want, const std::string& got) {
            Problem(what + ": expected \"" + Printable(want) + "\", got \"" + Printable(got) + "\"");
        };
        if (r == nullptr) return Problem("no result record");
        if (r->Command != c.code) differ("Command", std::to_string(c.code), std::to_string(r->Command));
        if (r->Request == nullptr || c.request != r->Request) differ("Request", c.request, r->Request ? r->Request : "(null)");
        const std::uint32_t want = ExpectedStatus(e.outcome, answer);
        if (r->Status != want) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "Status: expected %08X, got %08X", want, r->Status);
            Problem(buf);
        }
        if (e.outcome == Outcome::Nak && r->FieldCount != 0)
            Problem("NAK with " + std::to_string(r->FieldCount) + " fields");
        if (e.outcome != Outcome::Clean && e.outcome != Outcome::ChecksumError) return;

        // The answer as the register sent it, also under a wrong checksum.
        const std::string data = answer.Data();
        // Data longer than 128 characters is expected to be cut to exactly that length here. The
        // fields below are compared in full, so nothing behind the cut goes unnoticed.
        if (r->Answer == nullptr || data.substr(0, AnswerCopyChars) != r->Answer)
            differ("Answer", data.substr(0, AnswerCopyChars), r->Answer ? r->Answer : "(null)");
        const std::string prefix = c.operatorField.substr(0, MaxPrefix);
        // strnlen stays within the array even if the prefix fills it without a terminating zero.
        if (prefix != std::string(r->Prefix, strnlen(r->Prefix, sizeof r->Prefix))) differ("Prefix", prefix, r->Prefix);
        const std::uint8_t statusBytes[6] = {answer.error, answer.state, 0, 0, 0, 0};
        if (std::memcmp(statusBytes, r->StatusBytes, 6) != 0) Problem("StatusBytes differ");
        // Returns on a different count because the loop below uses the expected number as its
        // limit and would otherwise read entries that the record does not fill.
        if (r->FieldCount != static_cast<std::int32_t>(answer.fields.size())) {
            differ("FieldCount", std::to_string(answer.fields.size()), std::to_string(r->FieldCount));
            return;
        }
        for (std::size_t i = 0; i < answer.fields.size(); ++i) {
            const char* got = r->Fields[i];
            if (got == nullptr || answer.fields[i] != got)
                differ("Fields[" + std::to_string(i) + "]", answer.fields[i], got ? got : "(null)");
        }
    }

    // An exchange that failed gives its one flag and no register bits, also under a wrong checksum
    // where the status bytes did arrive. A clean one translates them: not found (0x10) with an
    // open receipt (0x01) gives ECR_S0_B4 | ECR_S1_B0.
    static std::uint32_t ExpectedStatus(Outcome o, const Answer& a) {
        switch (o) {
        case Outcome::ChecksumError: return ECR_CHECKSUM_ERROR;
        case Outcome::Nak: return ECR_NAK_RECEIVED;
        case Outcome::NoAnswerAtOnce:
        case Outcome::NoAnswerAfterWait: return ECR_NO_ANSWER;
        default: break;
        }
        std::uint32_t s = 0;
        if (a.error & 0x01) s |= ECR_S0_B0;
        if (a.error & bits::BadArguments) s |= ECR_S0_B1;
        if (a.error & bits::WrongState) s |= ECR_S0_B2;
        if (a.error & bits::NotFound) s |= ECR_S0_B4;
        if (a.state & bits::FiscalOpen) s |= ECR_S1_B0;
        if (a.state & 0x02) s |= ECR_S1_B1;
        if (a.state & bits::Paid) s |= ECR_S1_B2;
        if (a.state & bits::DayOpen) s |= ECR_S1_B3;
        return s;
    }

    // Escapes quotes, backslashes and everything outside printable ASCII, so register text cannot
    // upset the terminal or blur where a value ends. The limit of 120 applies after escaping.
    static std::string Printable(const std::string& s) {
        std::string out;
        for (unsigned char ch : s) {
            if (ch >= 0x20 && ch < 0x7F && ch != '\\' && ch != '"') out += static_cast<char>(ch);
            else out += "\\x" + Hex(ch);
        }
        return out.size() > 120 ? out.substr(0, 120) + "..." : out;
    }

    // Problems are gathered per exchange and counted once for it.
    void Problem(const std::string& what) { problems_ += (problems_.empty() ? "" : "; ") + what; }

    // Called once after every exchange, and the only place that counts. Clearing problems_ at the
    // end keeps one exchange's findings from being blamed on the next.
    void EndOfExchange(long number, const Command& c, const Plan& plan) {
        if (problems_.empty()) return;
        ++mismatchCount_;
        if (mismatches_.size() < ReportedMismatches) {
            mismatches_.push_back("#" + std::to_string(number) + " " + c.name + " [" +
                                  (plan.names.empty() ? "no fault" : plan.names) + "]: " + problems_);
            std::printf("mismatch %s\n", mismatches_.back().c_str());
            std::fflush(stdout);
        }
        problems_.clear();
    }

    const Options& options_;
    std::vector<Rule> rules_;
    Random& rnd_;
    Register model_;
    Commands commands_;

    Clock::time_point start_;
    long exchanges_ = 0;
    long repeats_ = 0;
    std::uint8_t seq_ = 0;  // the library's sequence counter, which starts at 0
    // Empty until the register has taken a first command. It changes together with lastAnswer_,
    // which is the answer that belongs to it.
    std::optional<std::pair<std::uint8_t, std::uint8_t>> lastTaken_;  // wire SEQ and code
    Answer lastAnswer_;
    CmdResult* record_ = nullptr;
    long receiptWanted_ = 0;
    bool receiptStarted_ = false;

    OutcomeFigures figures_[static_cast<std::size_t>(Outcome::Count)];
    long cleanThroughFaults_ = 0;
    long receiptsClosed_ = 0;
    std::map<std::string, long> perCommand_;
    std::vector<long> fired_;  // per rule of the script
    long mismatchCount_ = 0;
    std::vector<std::string> mismatches_;
    std::string problems_;
};

}  // namespace

// Returns 2 when the setup fails, 1 when the run did not pass and 0 when it did. On an early
// return the temporary directory is left in place, so the trace named in the message can still be
// read, and the destructor of sim ends the child.
int main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    std::printf("ecrlink soak: %ld exchanges, seed %" PRIu64 ", at most %.0f s, ecrsim %s\n", o.count, o.seed,
                o.maxSeconds, o.ecrsim.c_str());
    if (access(o.ecrsim.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "ecrlink_soak: no ecrsim program at %s (--ecrsim PATH)\n", o.ecrsim.c_str());
        return 2;
    }

    // The script is drawn first and the commands continue the same stream. Since the script's
    // length depends on the count, the same run needs the same seed and the same count, which is
    // why the last line prints both.
    Random rnd(o.seed);
    const std::vector<Rule> rules = MakeScript(rnd, o.count);
    // A writable array, because mkdtemp replaces the X characters in place.
    char dirTemplate[] = "/tmp/ecrlink-soak-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("ecrlink_soak: mkdtemp");
        return 2;
    }
    const std::string dir = dirTemplate, script = dir + "/script.txt", trace = dir + "/trace.txt",
                      tape = dir + "/tape.txt";
    {
        // The block ends before ecrsim is started, so the stream's destructor has written and
        // closed the file by the time the child reads it.
        std::ofstream out(script);
        out << "# ecrlink soak, seed " << o.seed << "\n";
        for (const Rule& r : rules) out << r.Line() << "\n";
    }
    std::printf("script:\n");
    for (const Rule& r : rules) std::printf("  %s\n", r.Line().c_str());
    std::fflush(stdout);

    // The child's standard error goes to the trace file, so messages about a failed start end up
    // there too.
    Ecrsim sim(o.ecrsim, {"--script", script, "--tape", tape, "--trace"}, trace);
    const std::string port = sim.ReadyLine();
    if (port.empty()) {
        std::fprintf(stderr, "ecrlink_soak: ecrsim did not start; see %s\n", trace.c_str());
        return 2;
    }
    if (InitFPport(port.c_str(), 115200) < 0) {
        std::fprintf(stderr, "ecrlink_soak: cannot open %s\n", port.c_str());
        return 2;
    }

    // Soak gets its own copy of the rules, and its plans point into that copy.
    Soak soak(o, rules, rnd);
    const bool complete = soak.Run();
    // The port is closed while ecrsim still holds the other end, and only then is the child
    // stopped and its exit status taken.
    CloseFPport();
    const int simStatus = sim.Stop();
    soak.Report(complete);
    if (simStatus != 0) std::printf("ecrsim ended with status %d\n", simStatus);

    // A run stopped by the time limit does not pass, even without a mismatch, and neither does one
    // whose ecrsim ended badly or had to be killed. The files are removed only after a pass
    // without --keep.
    const bool passed = complete && soak.Mismatches() == 0 && simStatus == 0;
    if (passed && !o.keep) {
        std::filesystem::remove_all(dir);
    } else {
        std::printf("script, trace and tape kept in %s\n", dir.c_str());
    }
    std::printf("seed %" PRIu64 ": %s (the same run again: --seed %" PRIu64 " --count %ld)\n", o.seed,
                passed ? "PASSED" : "FAILED", o.seed, o.count);
    return passed ? 0 : 1;
}
