// The register profile: what a register's calls, parameters, answer fields and status
// flags mean, and which named actions the console offers, as a shop writes it from its
// register's manual. Loaded once at start and checked in full, its structure and its
// references to the call catalogue, so that a mistake in it stops the start.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ecrlinkd {

using nlohmann::json;
using nlohmann::ordered_json;

struct Profile {
    std::string Path;       // whole
    ordered_json Document;  // as written, its members in the file's order
};

// The member at fault as a JSON path (calls.DoZXReport.params.i9, identity[0].call; empty
// for the document itself) and what is wrong with it.
struct ProfileFault {
    std::string Path;
    std::string Message;
};

// The first fault of the document, or nullopt for a good profile.
std::optional<ProfileFault> CheckProfile(const ordered_json& document);

// Reads and checks the file at `path`. On failure `Error` is the one line that says why:
// "profile FILE: PATH: MESSAGE" (or "profile FILE: not valid JSON: ..." with the parser's
// line and column).
struct LoadedProfile {
    std::optional<Profile> Loaded;
    std::string Error;
};
LoadedProfile LoadProfile(const std::string& path);

// A text for people (a string, or language tags to strings) in one language: English,
// else the first language given.
std::string EnglishOrFirst(const ordered_json& text);

// The catalogue (as Catalogue() gives it) with the profile's members beside the library's:
// each call the profile names gains label, details, reads and where given confirm,
// confirm_with_id and answer; each of its parameters label, unit, min, max, decimals,
// values, default and role where given. The profile's members keep the file's order (a
// text's first language, the order of named values).
ordered_json WithProfile(const json& catalogue, const Profile& profile);

// For the journal export: the call's label (English or first), or null when the profile
// gives none; and its arguments (by name) and answer fields by their profile labels.
ordered_json CallLabel(const Profile& profile, const std::string& call);
ordered_json Labelled(const Profile& profile, const std::string& call, const json& namedArgs, const json& fields);

}  // namespace ecrlinkd
