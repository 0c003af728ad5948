// EcrFormatCallData: the command data an entry point would send and the error word it
// would set, made without a port and without touching the library's state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/command_list.h"
#include "ecrlink/ecrlink.h"
#include "ecrlink/ecrlink_tools.h"
#include "library/library_state.h"

namespace {

// Runs every command entry point twice, once through EcrFormatCallData and once for real over a
// port that cannot work, and compares the data and the error word of both. A macro over the entry
// point list builds a table of callers that turn an array of EcrCallArg into typed arguments. The
// other tests call EcrFormatCallData alone, for untouched library state, refused calls, small
// buffers and data too long to send. The real calls change global state, so tests that make them
// reset it at the end.
template <typename P>
P ArgAs(const EcrCallArg& a) {
    if constexpr (std::is_same_v<P, const char*>) return a.Text;
    else if constexpr (std::is_same_v<P, std::int32_t>) return a.Integer;
    else return a.Amount;
}

// Declared without a body, so an entry point whose signature does not fit the specialization below
// fails to compile.
template <typename Fn>
struct Caller;

// Calls an entry point with the arguments EcrFormatCallData is given.
template <typename... P>
struct Caller<CmdResult* (ECR_CALL*)(P...)> {
    static CmdResult* Call(CmdResult* (ECR_CALL* fn)(P...), const EcrCallArg* args, std::int32_t* err) {
        using Params = std::tuple<P...>;
        // The index sequence is one shorter than the parameter list, because the last parameter is
        // the error pointer, passed separately. Each index picks both the parameter's type and its
        // argument.
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return fn(ArgAs<std::tuple_element_t<I, Params>>(args[I])..., err);
        }(std::make_index_sequence<sizeof...(P) - 1>{});
    }
};

// Brings entry points of different signatures to one function type, so that a loop can call them
// all.
struct EntryCall {
    std::string_view Name;
    CmdResult* (*Call)(const EcrCallArg* args, std::int32_t* err);
};

// decltype(&fn) gives Caller the real parameter types, so the table needs no types written by
// hand. The lambda captures nothing and therefore converts to a plain function pointer.
#define ECR_TEST_ENTRY_CALL(fn, code, params, text, fields) \
    EntryCall{#fn, [](const EcrCallArg* a, std::int32_t* e) { return Caller<decltype(&fn)>::Call(&fn, a, e); }},

// Must keep the order of ecr::CommandEntries, since the test uses one index for both tables.
const EntryCall EntryCalls[] = {ECR_ALL_ENTRY_POINTS(ECR_TEST_ENTRY_CALL)};

#undef ECR_TEST_ENTRY_CALL

// Arguments for every parameter of an entry, each of its own value so that a field out of
// place shows; the texts are 12 digits, which PrintEAN13Code takes as a bar code.
struct Sample {
    const char* What;
    std::string (*Text)(std::size_t param);
    std::int32_t (*Integer)(std::size_t param);
    double (*Amount)(std::size_t param);
};

// Beside ordinary values these try empty texts, negative and smallest integers, data too long for
// a frame, and amounts that are huge or not a number.
const Sample Samples[] = {
    {"each its own value", [](std::size_t p) { return "48200000000" + std::to_string(p); },
     [](std::size_t p) { return static_cast<std::int32_t>(10 + 7 * p); }, [](std::size_t p) { return 1.125 + p; }},
    {"zero and negative", [](std::size_t) { return std::string(); }, [](std::size_t p) { return -static_cast<std::int32_t>(p); },
     [](std::size_t p) { return -0.005 * static_cast<double>(p); }},
    {"texts of 110 bytes", [](std::size_t p) { return std::string(110, static_cast<char>('a' + p)); },
     [](std::size_t) { return std::numeric_limits<std::int32_t>::min(); }, [](std::size_t) { return 1e300; }},
    {"an amount that is not finite", [](std::size_t p) { return std::to_string(p); }, [](std::size_t) { return 1; },
     [](std::size_t) { return std::numeric_limits<double>::quiet_NaN(); }},
};

std::vector<EcrCallArg> ArgsOf(const ecr::CommandEntry& entry, const Sample& sample, std::vector<std::string>& texts) {
    texts.clear();
    // The arguments point into these strings. Without the reserve a growing vector would move
    // them, and the pointers to short texts, which are stored inside the string object, would
    // dangle.
    texts.reserve(entry.ParamCount);
    std::vector<EcrCallArg> args;
    for (std::size_t p = 0; p < entry.ParamCount; ++p) {
        // Text, integer and amount are all filled in whatever the kind is, so reading the wrong
        // member gives a wrong value and not an empty one.
        EcrCallArg a{};
        a.Kind = static_cast<char>(entry.ParamList[p].Kind);
        texts.push_back(sample.Text(p));
        a.Text = texts.back().c_str();
        a.Integer = sample.Integer(p);
        a.Amount = sample.Amount(p);
        args.push_back(a);
    }
    return args;
}

struct Formatted {
    std::int32_t Err;
    std::string Data;
    std::int32_t Length;
};

Formatted Format(const char* name, const EcrCallArg* args, std::int32_t count, std::int32_t size = 400) {
    // Filled with '#' so that bytes the call did not write can be told from its output. There is
    // at least one byte even for a size of 0.
    std::vector<char> data(static_cast<std::size_t>(size > 0 ? size : 1), '#');
    std::int32_t length = -1;
    const std::int32_t err = EcrFormatCallData(name, args, count, data.data(), size, &length);
    // With no room in the buffer nothing was written, not even a terminator, so the buffer must
    // not be read as a string.
    return {err, size > 0 ? std::string(data.data()) : std::string(), length};
}

// Accepted exchanges whose port fails every operation: each ends at once with NoAnswer.
void OpenLinkWithoutPort() {
    // The reset has to come first, or it would undo the two settings below.
    ecr::ResetLibraryState();
    ecr::Link.Idle = 1;
    ecr::Link.Port = ecr::InvalidPort;
}

TEST(CallData, EachEntryPointSendsWhatItFormatsAndSetsItsErrorWord) {
    // The loop walks both tables with one index, so they must be equally long.
    static_assert(std::size(EntryCalls) == ecr::CommandEntryCount);
    for (const Sample& sample : Samples) {
        for (std::size_t e = 0; e < ecr::CommandEntryCount; ++e) {
            const ecr::CommandEntry& entry = ecr::CommandEntries[e];
            SCOPED_TRACE(std::string(entry.Name) + ", " + sample.What);
            std::vector<std::string> texts;
            const std::vector<EcrCallArg> args = ArgsOf(entry, sample, texts);
            // The string gives the name the terminator that the call needs and a string_view does
            // not promise. It lives until the end of this statement, which is long enough.
            const Formatted f = Format(std::string(entry.Name).c_str(), args.data(), static_cast<std::int32_t>(args.size()));

            OpenLinkWithoutPort();
            // A value set beforehand, so that an entry point which leaves the error word alone is
            // noticed.
            std::int32_t err = 12345;
            EntryCalls[e].Call(args.data(), &err);
            EXPECT_EQ(f.Err, err);
            // With these two errors no data was formed, so there is nothing to compare with the
            // library's last data.
            if (err == ECR_ERR_NOT_FINITE || err == ECR_ERR_BAD_EAN13) {
                EXPECT_EQ(f.Data, "");
                EXPECT_EQ(f.Length, 0);
                continue;
            }
            EXPECT_EQ(f.Data, ecr::Link.LastData);
            // Data that fills the kept size and was refused as too long may have been longer
            // still. The length is then reported as one more than is kept, which tells it from
            // data that just fits.
            const bool cut = f.Data.size() == ECR_DATA_KEPT && err == ECR_ERR_DATA_TOO_LONG;
            EXPECT_EQ(f.Length, cut ? ECR_DATA_KEPT + 1 : static_cast<std::int32_t>(f.Data.size()));
        }
    }
    ecr::ResetLibraryState();
}

TEST(CallData, LeavesTheLibrarysStateAsItWas) {
    OpenLinkWithoutPort();
    // Leaves real data and status behind, so that a formatting call which overwrote or cleared
    // them would show.
    GetDateTime("previous", nullptr);
    // Compares raw bytes, so a change in any member shows without the test naming it.
    const auto bytesOf = [](const auto& state) {
        std::vector<unsigned char> bytes(sizeof state);
        std::memcpy(bytes.data(), &state, sizeof state);
        return bytes;
    };
    const auto link = bytesOf(ecr::Link), commands = bytesOf(ecr::Commands), modules = bytesOf(ecr::BarModules);

    const EcrCallArg ean[] = {{0, "1", 0, 's'}, {0, nullptr, 2, 'i'}, {0, "123456789012", 0, 's'}};
    EXPECT_EQ(Format("PrintEAN13Code", ean, 3).Data, "1;2;00526F4EB10A45523A72CDB245000000;");
    // The first argument also carries an amount of 2.5, which must be ignored because its kind is
    // 's'.
    const EcrCallArg total[] = {{2.5, "1", 0, 's'}, {0, nullptr, 3, 'i'}, {2.5, nullptr, 0, 'x'}};
    EXPECT_EQ(Format("Total", total, 3).Data, "1;3;2.50;");

    EXPECT_EQ(link, bytesOf(ecr::Link));
    EXPECT_EQ(commands, bytesOf(ecr::Commands));
    EXPECT_EQ(modules, bytesOf(ecr::BarModules));
    ecr::ResetLibraryState();
}

// Every refusal must leave empty data and a length of 0, so a caller who overlooks the error does
// not get half a command.
TEST(CallData, RefusesWhatIsNoCallOfItsParameters) {
    const EcrCallArg one[] = {{0, "1", 0, 's'}};
    const EcrCallArg integerForText[] = {{0, nullptr, 1, 'i'}};
    const EcrCallArg two[] = {{0, "1", 0, 's'}, {0, "2", 0, 's'}};
    const struct {
        const char* What;
        const char* Name;
        const EcrCallArg* Args;
        std::int32_t Count;
        std::int32_t Err;
    } cases[] = {
        {"no such entry point", "GetTimeOfDay", one, 1, ECR_ERR_UNKNOWN_CALL},
        {"a name that differs in case", "getdatetime", one, 1, ECR_ERR_UNKNOWN_CALL},
        {"a setting call, not a command", "SetDecimals", one, 1, ECR_ERR_UNKNOWN_CALL},
        {"a null name", nullptr, one, 1, ECR_ERR_UNKNOWN_CALL},
        {"too many arguments", "GetDateTime", two, 2, ECR_ERR_ARGUMENTS},
        {"too few", "PrintText", one, 1, ECR_ERR_ARGUMENTS},
        {"a negative count", "GetDateTime", one, -1, ECR_ERR_ARGUMENTS},
        {"null arguments", "GetDateTime", nullptr, 1, ECR_ERR_ARGUMENTS},
        {"an integer for a text", "GetDateTime", integerForText, 1, ECR_ERR_ARGUMENTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const Formatted f = Format(c.Name, c.Args, c.Count);
        EXPECT_EQ(f.Err, c.Err);
        EXPECT_EQ(f.Data, "");
        EXPECT_EQ(f.Length, 0);
    }
}

TEST(CallData, DataIsCutToTheCallersBufferAndItsLengthKept) {
    const EcrCallArg args[] = {{0, "abc", 0, 's'}, {0, "defgh", 0, 's'}};  // "abc;defgh;": 10
    const struct {
        // The size counts the terminator: 5 bytes hold "abc;" and 10 hold "abc;defgh", so the full
        // ten characters need 11.
        std::int32_t Size;
        const char* Data;
    } cases[] = {{1, ""}, {5, "abc;"}, {10, "abc;defgh"}, {11, "abc;defgh;"}, {400, "abc;defgh;"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        const Formatted f = Format("PrintText", args, 2, c.Size);
        EXPECT_EQ(f.Err, ECR_OK);
        EXPECT_EQ(f.Data, c.Data);
        EXPECT_EQ(f.Length, 10);
    }
    std::int32_t length = -1;
    // A null buffer of size 0 asks for the length alone.
    EXPECT_EQ(EcrFormatCallData("PrintText", args, 2, nullptr, 0, &length), ECR_OK);
    EXPECT_EQ(length, 10);
    char data[4] = "xyz";
    EXPECT_EQ(EcrFormatCallData("PrintText", args, 2, data, 0, nullptr), ECR_OK);
    EXPECT_STREQ(data, "xyz") << "a size of 0 writes nothing";
}

TEST(CallData, DataTheLineCannotCarry) {
    // GetDateTime adds a semicolon to its text, so 218 characters make 219 bytes, the most that
    // one frame takes, and 219 make 220, one too many.
    const std::string text218(218, 'a'), text219(219, 'b'), text400(400, 'c');
    const struct {
        const char* What;
        std::string S1;
        std::int32_t Err;
        std::int32_t Length;
    } cases[] = {
        {"219 bytes: one frame", text218, ECR_OK, 219},
        {"220 bytes", text219, ECR_ERR_DATA_TOO_LONG, 220},
        {"over what the library keeps", text400, ECR_ERR_DATA_TOO_LONG, ECR_DATA_KEPT + 1},
        {"a control byte", "a\x03z", ECR_ERR_CONTROL_BYTE, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const EcrCallArg args[] = {{0, c.S1.c_str(), 0, 's'}};
        const Formatted f = Format("GetDateTime", args, 1);
        EXPECT_EQ(f.Err, c.Err);
        EXPECT_EQ(f.Length, c.Length);
        // Even refused data is returned, up to the size kept, so the caller can see what would
        // have been sent.
        EXPECT_EQ(f.Data, (c.S1 + ";").substr(0, ECR_DATA_KEPT));
    }
}

}  // namespace
