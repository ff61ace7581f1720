// The reference for numconv's integer text: schoolbook arithmetic on
// magnitudes held as 32-bit words, one decimal digit or one bit at a time.
// Slow and plain, and sharing nothing with the code it checks (no 10^19
// groups, no 128-bit products, no digit words).  integer_text_test.cpp and
// the long_numbers fuzz target hold numconv/integers.h to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace integer_reference {

// A magnitude, least significant word first, with no zero word on top
// (zero is no words at all).
using Words = std::vector<uint32_t>;

inline void trim(Words& words) {
    while (!words.empty() && words.back() == 0) words.pop_back();
}

inline Words words_of_limbs(const uint64_t* limbs, size_t count) {
    Words words;
    for (size_t i = 0; i < count; ++i) {
        words.push_back(uint32_t(limbs[i]));
        words.push_back(uint32_t(limbs[i] >> 32));
    }
    trim(words);
    return words;
}

// The limbs of a magnitude, no zero limb on top (none for zero).
inline std::vector<uint64_t> limbs_of_words(const Words& words) {
    std::vector<uint64_t> limbs((words.size() + 1) / 2);
    for (size_t i = 0; i < words.size(); ++i) limbs[i / 2] |= uint64_t(words[i]) << (32 * (i % 2));
    return limbs;
}

// Decimal text, "0" for zero: the magnitude divided by ten until nothing
// is left, each remainder a digit.
inline std::string decimal_of(Words words) {
    std::string reversed;
    while (!words.empty()) {
        uint64_t remainder = 0;
        for (size_t i = words.size(); i-- > 0;) {
            const uint64_t current = (remainder << 32) | words[i];
            words[i] = uint32_t(current / 10);
            remainder = current % 10;
        }
        reversed += char('0' + remainder);
        trim(words);
    }
    if (reversed.empty()) return "0";
    return std::string(reversed.rbegin(), reversed.rend());
}

// The magnitude of a text of decimal digits: times ten plus a digit, for
// each digit.
inline Words words_of_decimal(const std::string& digits) {
    Words words;
    for (const char c : digits) {
        uint64_t carry = uint64_t(c - '0');
        for (uint32_t& word : words) {
            const uint64_t current = uint64_t(word) * 10 + carry;
            word = uint32_t(current);
            carry = current >> 32;
        }
        if (carry) words.push_back(uint32_t(carry));
    }
    trim(words);
    return words;
}

// 2^k + delta and 10^k + delta, for delta -1, 0 or +1 (2^0 - 1 and 10^0 - 1
// are zero).
inline Words add_small(Words words, int delta) {
    if (delta > 0) {
        for (size_t i = 0;; ++i) {
            if (i == words.size()) words.push_back(0);
            if (++words[i] != 0) break;
        }
    } else if (delta < 0) {
        for (size_t i = 0; i < words.size(); ++i)
            if (words[i]-- != 0) break;
        trim(words);
    }
    return words;
}

inline Words power_of_two(unsigned k) {
    Words words(k / 32 + 1, 0);
    words[k / 32] = uint32_t(1) << (k % 32);
    return words;
}

inline Words power_of_ten(unsigned k) { return words_of_decimal("1" + std::string(k, '0')); }

// The magnitude as digits of `bits` bits, least significant first, taken
// one bit at a time; no zero digit on top.
inline std::vector<uint32_t> digits_of(const Words& words, unsigned bits) {
    std::vector<uint32_t> digits;
    const size_t total = words.size() * 32;
    for (size_t bit = 0; bit < total; ++bit) {
        if (bit % bits == 0) digits.push_back(0);
        if ((words[bit / 32] >> (bit % 32)) & 1) digits.back() |= uint32_t(1) << (bit % bits);
    }
    while (!digits.empty() && digits.back() == 0) digits.pop_back();
    return digits;
}

}  // namespace integer_reference
