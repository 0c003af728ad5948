// The register profile's check: a good document passes, and each fault is named by the
// JSON path of the member at fault, checked against the real call catalogue.
#include <gtest/gtest.h>

#include <string>

#include "profile.h"

namespace ecrlinkd {
namespace {

// A profile with one of each part, good as it is; each case below changes one thing.
constexpr const char* Good = R"json({
  "$schema": "https://example.org/profile.schema.json",
  "$comment": "for the tests",
  "format": 1,
  "register": {"label": {"en": "Till", "ru": "Касса"}},
  "calls": {
    "GetDateTime": {"label": "Date and time", "reads": true, "answer": [{"label": "date"}, {"label": "time"}]},
    "SellItem": {"label": "Sale", "params": {
      "s2": {"label": "quantity", "default": "1", "min": 1, "max": 10},
      "s3": {"label": "price", "unit": "RUB"},
      "i1": {"label": "article", "min": 1, "max": 9999, "default": 100, "values": {"100": "bread", "-1": "none"}}},
      "answer": [{"label": "sum", "role": "total"}]},
    "Total": {"label": "Payment", "params": {"x1": {"label": "amount", "decimals": 2, "values": {"0": "what is due", "2.50": "a coffee"},
                                                    "role": "payment-amount"}}},
    "DoZXReport": {"label": "Report", "confirm": "Prints a report", "confirm_with_id": true}
  },
  "flags": {"S0.B0": {"label": "not modelled", "severity": "refusal"}, "S1.B0": {"label": "receipt open", "severity": "info"}},
  "actions": {
    "z-report": {"label": "Z report", "confirm": "Closes the day", "confirm_with_id": true, "call": "DoZXReport",
                 "args": {"s1": "1", "i1": 0}},
    "cancel-receipt": {"label": "Cancel", "call": "OperationCancel", "args": {"s1": "1", "i1": 0}},
    "set-clock": {"label": "Set the clock", "call": "SetDateTime",
                  "args": {"s1": "1", "s2": {"now": "%d.%m.%Y"}, "s3": {"now": "%H:%M:%S"}}},
    "test-print": {"label": "Test print", "calls": [{"call": "OpenNonFiscalReceipt", "args": {"s1": "1"}},
                                                    {"call": "PrintText", "args": {"s1": "1", "s2": "TEST"}},
                                                    {"call": "CloseNonFiscalReceipt", "args": {"s1": "1"}}]}
  },
  "identity": [{"label": "Time", "call": "GetDateTime", "args": {"s1": "1"}, "field": 1}],
  "clock": {"call": "GetDateTime", "args": {"s1": "1"}, "date_field": 0, "time_field": 1,
            "date_format": "%d.%m.%y", "time_format": "%H:%M:%S", "set": "set-clock"},
  "status": {"call": "GetDateTime", "args": {"s1": "1"}},
  "receipt": {"opens": ["OpenFiscalReceipt"], "closes": ["CloseFiscalReceipt"], "cancel": "cancel-receipt"}
})json";

ordered_json Patched(const std::string& patch) {
    ordered_json doc = ordered_json::parse(Good);
    doc.merge_patch(ordered_json::parse(patch));
    return doc;
}

TEST(CheckProfile, TheGoodDocumentAndTheSmallestPass) {
    EXPECT_EQ(CheckProfile(ordered_json::parse(Good)), std::nullopt);
    EXPECT_EQ(CheckProfile(ordered_json::parse(R"({"format": 1, "register": {"label": "Till"}})")), std::nullopt);
}

struct FaultCase {
    const char* Patch;  // an RFC 7386 merge patch of Good (null removes a member)
    const char* Path;
    const char* Words;  // in the message
};

TEST(CheckProfile, EachFaultNamesTheMemberAtFault) {
    const std::string tooLong(230, 'A');
    const std::string longText = R"({"actions": {"test-print": {"calls": [{"call": "OpenNonFiscalReceipt", "args": {"s1": "1"}},
        {"call": "PrintText", "args": {"s1": "1", "s2": ")" + tooLong + R"("}}]}}})";
    const FaultCase cases[] = {
        // the document's structure
        {R"({"format": 2})", "format", "must be 1"},
        {R"({"format": "1"})", "format", "must be 1"},
        {R"({"format": null})", "format", "missing"},
        {R"({"register": {"label": null}})", "register.label", "missing"},
        {R"({"calles": {}})", "calles", "unknown member ($schema, $comment, format, register, calls"},
        {R"({"calls": {"GetDateTime": {"lable": "x"}}})", "calls.GetDateTime.lable", "unknown member (label, description"},
        {R"({"calls": {"GetDateTime": {"reads": "yes"}}})", "calls.GetDateTime.reads", "must be true or false"},
        {R"({"calls": {"SellItem": {"params": {"s3": {"label": null}}}}})", "calls.SellItem.params.s3.label", "missing"},
        {R"({"calls": {"SellItem": {"answer": [{"label": "sum", "role": "sum"}]}}})", "calls.SellItem.answer[0].role",
         "must be one of receipt-number, total, change, due"},
        {R"({"flags": {"S0.B0": {"severity": "fatal"}}})", "flags.S0.B0.severity", "must be one of refusal, warning, info"},
        {R"({"flags": {"S0.B0": {"severity": null}}})", "flags.S0.B0.severity", "missing"},
        {R"({"register": {"label": {"EN": "Till"}}})", "register.label.EN", "not a language tag"},
        {R"({"register": {"label": {"en": 1}}})", "register.label.en", "must be a string"},
        {R"({"register": {"description": {}}})", "register.description", "needs at least one language"},
        {R"({"register": {"label": ["Till"]}})", "register.label", "must be a text"},
        {R"({"actions": {"Z_Report": {"label": "Z", "call": "DoZXReport", "args": {"s1": "1", "i1": 0}}}})",
         "actions.Z_Report", "not an action id"},
        {R"({"identity": [{"label": "Time", "call": "GetDateTime", "args": {"s1": "1"}, "field": -1}]})",
         "identity[0].field", "must be a whole number, 0 or more"},
        {R"({"identity": [{"label": "Time", "args": {"s1": "1"}, "field": 0}]})", "identity[0].call", "missing"},
        {R"({"calls": {"SellItem": {"params": {"i1": {"decimals": 4}}}}})", "calls.SellItem.params.i1.decimals",
         "must be a whole number from 0 to 3"},
        // names the catalogue knows
        {R"({"calls": {"DoZReport": {"label": "Z"}}})", "calls.DoZReport", "unknown call DoZReport"},
        {R"({"calls": {"DoZXReport": {"params": {"i9": {"label": "x"}}}}})", "calls.DoZXReport.params.i9",
         "DoZXReport has no parameter i9"},
        {R"({"flags": {"S9.B1": {"label": "x", "severity": "info"}}})", "flags.S9.B1", "not a device flag"},
        {R"({"receipt": {"opens": ["OpenFiscalReceipt", "OpenReceipt"]}})", "receipt.opens[1]", "unknown call OpenReceipt"},
        {R"({"actions": {"z-report": {"call": "DoZReport"}}})", "actions.z-report.call", "unknown call DoZReport"},
        // a parameter's meaning against its kind
        {R"({"calls": {"SellItem": {"params": {"s3": {"decimals": 2}}}}})", "calls.SellItem.params.s3.decimals",
         "only for an amount (s3 is text)"},
        {R"({"calls": {"SellItem": {"params": {"s2": {"min": 0.5}}}}})", "calls.SellItem.params.s2.min",
         "a text's length in characters"},
        {R"({"calls": {"SellItem": {"params": {"i1": {"min": 10, "max": 2}}}}})", "calls.SellItem.params.i1.max",
         "is below min"},
        {R"({"calls": {"SellItem": {"params": {"i1": {"values": {"bread": "bread"}}}}}})",
         "calls.SellItem.params.i1.values.bread", "not a decimal integer"},
        {R"({"calls": {"SellItem": {"params": {"i1": {"values": {"4294967296": "big"}}}}}})",
         "calls.SellItem.params.i1.values.4294967296", "not a decimal integer"},
        {R"({"calls": {"Total": {"params": {"x1": {"values": {"all": "all"}}}}}})", "calls.Total.params.x1.values.all",
         "not a decimal number"},
        {R"({"calls": {"SellItem": {"params": {"s2": {"default": 1}}}}})", "calls.SellItem.params.s2.default",
         "must be a string (s2 is text)"},
        {R"({"calls": {"SellItem": {"params": {"i1": {"default": 1.5}}}}})", "calls.SellItem.params.i1.default",
         "must be a 32-bit integer"},
        {R"({"calls": {"SellItem": {"params": {"i1": {"default": 10000}}}}})", "calls.SellItem.params.i1.default",
         "is outside min to max"},
        {R"({"calls": {"SellItem": {"params": {"s2": {"default": "12345678901"}}}}})", "calls.SellItem.params.s2.default",
         "its length is outside min to max"},
        {R"({"calls": {"DoZXReport": {"confirm": null}}})", "calls.DoZXReport.confirm_with_id", "needs confirm"},
        // an action's arguments: every parameter, of its kind, as a call would check it
        {R"({"actions": {"z-report": {"args": {"i1": "0"}}}})", "actions.z-report.args.i1", "must be an integer"},
        {R"({"actions": {"z-report": {"args": {"s1": null}}}})", "actions.z-report.args.s1", "missing"},
        {R"({"actions": {"z-report": {"args": null}}})", "actions.z-report.args.s1", "missing"},
        {R"({"actions": {"z-report": {"args": {"i9": 0}}}})", "actions.z-report.args.i9", "DoZXReport has no parameter i9"},
        {R"({"actions": {"z-report": {"args": {"i1": 4294967296}}}})", "actions.z-report.args.i1", "32-bit range"},
        {R"({"actions": {"cancel-receipt": {"args": {"s1": "1;2"}}}})", "actions.cancel-receipt.args.s1", "';'"},
        {R"({"actions": {"cancel-receipt": {"args": {"s1": "✓"}}}})", "actions.cancel-receipt.args.s1", "Windows-1251"},
        {R"({"actions": {"cancel-receipt": {"args": {"s1": {"when": "%d"}}}}})", "actions.cancel-receipt.args.s1",
         "must be a string, a number or {\"now\": FORMAT}"},
        {R"({"actions": {"z-report": {"args": {"i1": {"now": "%d"}}}}})", "actions.z-report.args.i1",
         "{\"now\": FORMAT} is for text parameters; i1 is integer"},
        {R"({"actions": {"set-clock": {"args": {"s2": {"now": "%d.%m.%Q"}}}}})", "actions.set-clock.args.s2.now",
         "% goes with one of d m y Y H M S"},
        {R"({"actions": {"set-clock": {"args": {"s3": {"now": "%H:%M:%"}}}}})", "actions.set-clock.args.s3.now",
         "% goes with"},
        {longText.c_str(), "actions.test-print.calls[1].args", "one frame holds at most 219"},
        {R"({"actions": {"test-print": {"calls": [{"call": "PrintText", "args": {"s1": "1"}}]}}})",
         "actions.test-print.calls[0].args.s2", "missing"},
        {R"({"actions": {"test-print": {"calls": []}}})", "actions.test-print.calls", "needs at least one call"},
        {R"({"actions": {"z-report": {"calls": [{"call": "GetDateTime", "args": {"s1": "1"}}]}}})", "actions.z-report.calls",
         "either call (with args) or calls, not both"},
        {R"({"actions": {"open-drawer": {"label": "Drawer"}}})", "actions.open-drawer.call", "missing (or calls)"},
        {R"({"actions": {"test-print": {"args": {"s1": "1"}}}})", "actions.test-print.args", "goes with call"},
        {R"({"actions": {"z-report": {"confirm": null}}})", "actions.z-report.confirm_with_id", "needs confirm"},
        // what the console reads with must only read; what it names must be there
        {R"({"identity": [{"label": "Z", "call": "DoZXReport", "args": {"s1": "1", "i1": 1}, "field": 0}]})",
         "identity[0].call", "DoZXReport is not marked \"reads\": true"},
        {R"({"calls": {"GetDateTime": {"reads": false}}})", "identity[0].call", "GetDateTime is not marked \"reads\""},
        {R"({"calls": {"GetDateTime": null}, "identity": null})", "clock.call", "not marked \"reads\""},
        {R"({"status": {"call": "GetSerialNumber"}})", "status.call", "GetSerialNumber is not marked \"reads\""},
        {R"({"identity": [{"label": "Time", "call": "GetDateTime", "field": 1}]})", "identity[0].args.s1", "missing"},
        {R"({"clock": {"date_format": "%d.%m.%y %Z"}})", "clock.date_format", "% goes with"},
        {R"({"clock": {"set": "set-time"}})", "clock.set", "no action set-time under actions"},
        {R"({"receipt": {"cancel": "cancel"}})", "receipt.cancel", "no action cancel under actions"},
    };
    for (const FaultCase& c : cases) {
        const std::optional<ProfileFault> fault = CheckProfile(Patched(c.Patch));
        ASSERT_TRUE(fault) << c.Patch;
        EXPECT_EQ(fault->Path, c.Path) << c.Patch << " -> " << fault->Message;
        EXPECT_NE(fault->Message.find(c.Words), std::string::npos) << c.Patch << " -> " << fault->Path << ": " << fault->Message;
    }
}

TEST(CheckProfile, TheDocumentItselfMustBeAnObject) {
    const std::optional<ProfileFault> fault = CheckProfile(ordered_json::parse("[1]"));
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->Path, "");
    EXPECT_EQ(fault->Message, "must be an object");
}

TEST(EnglishOrFirst, EnglishElseTheFirstAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("Z report")", "Z report"},
        {R"({"ru": "Z-отчёт", "en": "Z report"})", "Z report"},
        {R"({"ru": "Z-отчёт", "en-GB": "Z report"})", "Z report"},
        {R"({"ru": "Z-отчёт", "de": "Z-Bericht"})", "Z-отчёт"},  // the file's order, not the alphabet's
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(EnglishOrFirst(ordered_json::parse(text)), expected) << text;
}

TEST(Labelled, ArgumentsThenFieldsByTheirLabelsTheFirstOfALabelKept) {
    const Profile profile{"p.json", ordered_json::parse(R"({"format": 1, "register": {"label": "T"}, "calls": {
        "SellItem": {"label": {"ru": "Продажа", "de": "Verkauf"},
                     "params": {"s3": {"label": {"ru": "цена", "en": "price"}}, "s2": {"label": "quantity"}},
                     "answer": [{"label": "sum"}, {"label": "price"}]}}})")};
    const json args = {{"s1", "1"}, {"i1", 100}, {"s2", "2"}, {"s3", "2.50"}};
    const ordered_json labelled = Labelled(profile, "SellItem", args, json::array({"5.00", "5.00"}));
    EXPECT_EQ(labelled.dump(), R"({"price":"2.50","quantity":"2","sum":"5.00"})");
    EXPECT_EQ(CallLabel(profile, "SellItem"), "Продажа");
    EXPECT_TRUE(CallLabel(profile, "Total").is_null());
    EXPECT_EQ(Labelled(profile, "Total", json::object(), json::array()).dump(), "{}");
}

TEST(WithProfile, TheCallsItNamesGainItsMembersAndKeepTheirNames) {
    const Profile profile{"p.json", ordered_json::parse(Good)};
    const ordered_json calls = WithProfile(json::parse(R"([
        {"name": "SellItem", "code": 100, "description": "lib", "parameters": [{"name": "s1", "kind": "text"},
         {"name": "i1", "kind": "integer"}, {"name": "s2", "kind": "text"}, {"name": "s3", "kind": "text"}]},
        {"name": "DoZXReport", "code": 161, "description": "lib", "parameters": [{"name": "s1", "kind": "text"}, {"name": "i1", "kind": "integer"}]},
        {"name": "OpenDrawer", "code": 131, "description": "lib", "parameters": [{"name": "s1", "kind": "text"}]}])"),
        profile);
    const ordered_json& sell = calls[0];
    EXPECT_EQ(sell["label"], "Sale");
    EXPECT_EQ(sell["reads"], false);
    EXPECT_EQ(sell["description"], "lib");
    EXPECT_EQ(sell["answer"][0]["role"], "total");
    EXPECT_FALSE(sell.contains("details"));
    EXPECT_EQ(sell["parameters"][0], ordered_json::parse(R"({"kind": "text", "name": "s1"})"));
    EXPECT_EQ(sell["parameters"][1]["name"], "i1");
    EXPECT_EQ(sell["parameters"][1]["label"], "article");
    EXPECT_EQ(sell["parameters"][1]["values"].dump(), R"({"100":"bread","-1":"none"})");  // the file's order
    EXPECT_EQ(sell["parameters"][3]["unit"], "RUB");
    EXPECT_EQ(calls[1]["confirm"], "Prints a report");
    EXPECT_EQ(calls[1]["confirm_with_id"], true);
    EXPECT_EQ(calls[2], ordered_json(json::parse(R"({"name": "OpenDrawer", "code": 131, "description": "lib",
                                                     "parameters": [{"name": "s1", "kind": "text"}]})")));
}

}  // namespace
}  // namespace ecrlinkd
