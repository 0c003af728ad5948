// The Idempotency-Key header: the quoted string form, the bare form, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "idempotency_key.h"

namespace ecrlinkd {
namespace {

// Key is expected to be empty whenever Problem is anything but None.
struct KeyCase {
    std::string Header;
    std::string Key;
    KeyProblem Problem;
};

// The quotes do not count towards the length, and spaces around the value are dropped, so spaces
// alone are Empty. Unclosed means that the value opens with a quote but does not end with one, as
// in "abc";a=1. The header "a", "b" does both, so the quotes inside it are bad characters instead.
TEST(IdempotencyKey, StringAndBareFormsAndTheirRefusals) {
    // Parentheses choose the constructor for a count and a character; braces would make a string
    // of two characters.
    const std::string longest(MaxKeyLength, 'k');
    const KeyCase cases[] = {
        {R"("8e03978e-40d5-43e8-bc93-6894a57f9324")", "8e03978e-40d5-43e8-bc93-6894a57f9324", KeyProblem::None},
        {"8e03978e-40d5-43e8-bc93-6894a57f9324", "8e03978e-40d5-43e8-bc93-6894a57f9324", KeyProblem::None},
        {R"(  "receipt-0042"  )", "receipt-0042", KeyProblem::None},
        {"a.b:c~d_e", "a.b:c~d_e", KeyProblem::None},
        {'"' + longest + '"', longest, KeyProblem::None},
        {longest + "k", "", KeyProblem::TooLong},
        {'"' + longest + "k\"", "", KeyProblem::TooLong},
        {"", "", KeyProblem::Empty},
        {R"("")", "", KeyProblem::Empty},
        {"   ", "", KeyProblem::Empty},
        {R"(")", "", KeyProblem::Unclosed},
        {R"("abc)", "", KeyProblem::Unclosed},
        {R"("abc";a=1)", "", KeyProblem::Unclosed},
        {R"("a", "b")", "", KeyProblem::BadCharacter},
        {R"("a b")", "", KeyProblem::BadCharacter},
        {R"("a\"b")", "", KeyProblem::BadCharacter},
        {"a/b", "", KeyProblem::BadCharacter},
        {"ключ", "", KeyProblem::BadCharacter},
    };
    for (const KeyCase& c : cases) {
        const ParsedKey parsed = ParseIdempotencyKey(c.Header);
        EXPECT_EQ(parsed.Problem, c.Problem) << c.Header;
        EXPECT_EQ(parsed.Key, c.Key) << c.Header;
        // Each refusal needs a text to show, and a good key must have none.
        EXPECT_EQ(KeyProblemText(parsed.Problem).empty(), c.Problem == KeyProblem::None) << c.Header;
    }
}

}  // namespace
}  // namespace ecrlinkd
