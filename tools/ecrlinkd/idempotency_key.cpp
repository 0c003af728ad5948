/*
 * Turns a header's text into a checked key or the first rule it breaks: it trims, unquotes, then
 * tests emptiness, length and characters, keeping no state between calls.
 */
#include "idempotency_key.h"

#include <algorithm>
#include <cctype>

namespace ecrlinkd {
namespace {

std::string_view TrimSpaces(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

// The cast is needed because isalnum is undefined for a negative char, which a non-ASCII byte can
// be.
bool KeyCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' || c == '~';
}

ParsedKey ParseIdempotencyKey(std::string_view header) {
    std::string_view key = TrimSpaces(header);
    // A lone quote is both first and last character, so only the size test catches it.
    if (!key.empty() && key.front() == '"') {
        // Nothing may follow the closing quote: no parameters, no second member.
        if (key.size() < 2 || key.back() != '"') return {"", KeyProblem::Unclosed};
        // The 14 characters "receipt-0042" with quotes leave 12, so quotes don't count towards
        // MaxKeyLength; spaces inside them stay and fail as BadCharacter.
        key = key.substr(1, key.size() - 2);
    }
    if (key.empty()) return {"", KeyProblem::Empty};
    if (key.size() > MaxKeyLength) return {"", KeyProblem::TooLong};
    if (!std::all_of(key.begin(), key.end(), KeyCharacter)) return {"", KeyProblem::BadCharacter};
    // Copied, since the view points into the caller's header.
    return {std::string(key), KeyProblem::None};
}

std::string_view KeyProblemText(KeyProblem problem) {
    switch (problem) {
        case KeyProblem::None: return "";
        case KeyProblem::Empty: return "is empty";
        case KeyProblem::TooLong: return "is longer than 200 characters";
        case KeyProblem::BadCharacter: return "holds a character other than A-Z a-z 0-9 - _ . : ~";
        case KeyProblem::Unclosed: return "is not one quoted string";
    }
    return "";
}

}  // namespace ecrlinkd
