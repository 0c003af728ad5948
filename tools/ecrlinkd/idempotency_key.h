// The Idempotency-Key header's value: a Structured Field String ("receipt-0042"), as the
// HTTP API drafts write it, or the bare key (receipt-0042) that clients sent before. The
// key is what the string holds; either way it is 1 to MaxKeyLength of the characters
// KeyCharacter takes, since a key is also the id of its batch in URLs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ecrlinkd {

inline constexpr std::size_t MaxKeyLength = 200;

enum class KeyProblem { None, Empty, TooLong, BadCharacter, Unclosed };

struct ParsedKey {
    std::string Key;
    KeyProblem Problem = KeyProblem::None;
};

bool KeyCharacter(char c);
ParsedKey ParseIdempotencyKey(std::string_view header);
// What was wrong, in words for a 400; empty for KeyProblem::None.
std::string_view KeyProblemText(KeyProblem problem);

}  // namespace ecrlinkd
