// What the fuzz targets share: reading typed values off the fuzzer's bytes, and the
// one way a target reports a broken invariant (abort, which every fuzzer and the replay
// test take as a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ecrfuzz {

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void Require(bool holds, const char* what) {
    if (!holds) Fail(what);
}

// True when `text` lies inside `buffer` and its NUL comes before the buffer's end.
inline bool TextInside(const char* text, const char* buffer, std::size_t size) {
    if (text < buffer || text >= buffer + size) return false;
    const std::size_t room = static_cast<std::size_t>(buffer + size - text);
    return std::memchr(text, '\0', room) != nullptr;
}

// Takes values off the input from the front; past its end every value reads as 0 and
// every text as empty, so that any input, however short, is a valid call.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t Left() const { return size_ - at_; }

    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::uint32_t Word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return value;
    }

    std::int32_t Int32() {
        const std::uint32_t word = Word();
        std::int32_t value;
        std::memcpy(&value, &word, sizeof value);
        return value;
    }

    // Any bit pattern, NaNs and infinities included.
    double Double() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(Byte()) << (8 * i);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // The bytes up to the next NUL (taken and dropped) or `limit` bytes, whichever
    // comes first.
    std::string Text(std::size_t limit) {
        std::string text;
        while (at_ < size_ && text.size() < limit) {
            const char c = static_cast<char>(data_[at_++]);
            if (c == '\0') break;
            text.push_back(c);
        }
        return text;
    }

    // The next `count` bytes, or what is left.
    std::string Bytes(std::size_t count) {
        const std::size_t n = count < Left() ? count : Left();
        std::string bytes(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace ecrfuzz
