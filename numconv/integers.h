// Integer text, both directions, with no interpreter: 64-bit integers
// written in decimal; eight ASCII digits read as one word; and integers
// beyond 64 bits as little-endian arrays of 64-bit limbs, converted to and
// from decimal text 19 digits at a time (10^19 is the largest power of ten
// below 2^64) and to and from the narrower digits that an arbitrary-
// precision integer is stored in.  Both codecs call these; they are tested
// against schoolbook arithmetic in tests/native/integer_text_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "numconv/digits.h"

namespace numconv {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "digit words and limbs are read and handed over little-endian");

// ---- 64-bit integers, written ------------------------------------------------

// The longest texts: "-9223372036854775808" and "18446744073709551615".
inline constexpr size_t kInt64TextRoom = 20;

// The digits of `value` at `out`; returns the byte after them.  Within 32
// bits the loop of write_digits is the quicker (measured): a short number
// takes one or two of its turns, and its chain of dependent steps is shorter
// than the word's.  Beyond, its 64-bit divisions are slow, and the last
// eight digits are one word, the twelve before them at most a word and four
// digits more.
inline char* write_unsigned(char* out, uint64_t value) noexcept {
    if (value <= UINT32_MAX) {
        char* const end = out + decimal_digits(value);
        write_digits(end, static_cast<uint32_t>(value));
        return end;
    }
    constexpr uint32_t kEight = 100000000;
    const uint64_t leading = value / kEight;  // at least 42
    const uint32_t last = static_cast<uint32_t>(value - leading * kEight);
    if (leading < kEight) {
        out += decimal_digits(leading);
        write_digits(out, static_cast<uint32_t>(leading));
    } else {
        const uint32_t top = static_cast<uint32_t>(leading / kEight);  // below 1845
        out += decimal_digits(top);
        write_digits(out, top);
        out = write_eight_digits(out, static_cast<uint32_t>(leading - uint64_t(top) * kEight));
    }
    return write_eight_digits(out, last);
}

// A '-' for a negative value, then the digits of its magnitude.
inline char* write_signed(char* out, int64_t value) noexcept {
    // The magnitude as unsigned, so that INT64_MIN needs no special case.
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
    }
    return write_unsigned(out, magnitude);
}

// ---- eight digits, read ----------------------------------------------------------

// Whether the eight bytes of `word` (little-endian) are all ASCII digits:
// adding 0x46 carries into a byte's top bit above '9', subtracting 0x30
// borrows into it below '0'.
inline bool all_eight_digits(uint64_t word) noexcept {
    return !(((word + 0x4646464646464646ULL) | (word - 0x3030303030303030ULL)) & 0x8080808080808080ULL);
}

// The value of the eight ASCII digits at `p`, or false when any of the
// eight bytes is not a digit; the caller makes sure that eight bytes are
// there.  Three multiplications combine neighbouring digits, then pairs,
// then quads.
inline bool read_eight_digits(const unsigned char* p, uint64_t* value) noexcept {
    uint64_t v;
    memcpy(&v, p, 8);
    if (!all_eight_digits(v)) return false;
    v -= 0x3030303030303030ULL;
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
    *value = v;
    return true;
}

// ---- limbs -----------------------------------------------------------------------

inline constexpr int kLimbDecimalDigits = 19;
inline constexpr uint64_t kLimbDecimalScale = 10000000000000000000ULL;  // 10^19

// Decimal digits of the largest magnitude of `count` limbs, 2^(64 count) - 1:
// 64 log10(2) = 19.2659... per limb, rounded up.
constexpr size_t decimal_room_of_limbs(size_t count) noexcept { return count * 19266 / 1000 + 1; }
static_assert(decimal_room_of_limbs(1) == 20 && decimal_room_of_limbs(32) == 617, "2^64 - 1, 2^2048 - 1");

// Limbs that read_limbs_decimal may fill from `digits` units: one per group
// of 19, whatever the units hold.
constexpr size_t limb_room_of_decimal(size_t digits) noexcept {
    return (digits + kLimbDecimalDigits - 1) / kLimbDecimalDigits;
}

// Two's complement negation in place: -v = ~v + 1, carried through.
inline void negate_limbs(uint64_t* limbs, size_t count) noexcept {
    bool carry = true;
    for (size_t i = 0; i < count; ++i) {
        limbs[i] = ~limbs[i] + carry;
        carry = carry && limbs[i] == 0;
    }
}

// (high:low) / 10^19 for high < 10^19, by multiplication with the
// precomputed reciprocal of the normalised divisor (10^19 has its top bit
// set), as in Möller and Granlund, "Improved division by invariant
// integers", algorithm 4: no hardware division, which 128-bit operands
// would otherwise need a library call for.
inline constexpr uint64_t kGroupReciprocal =
    uint64_t(~static_cast<unsigned __int128>(0) / kLimbDecimalScale);  // minus 2^64
static_assert(kLimbDecimalScale >> 63, "the divisor is normalised");

inline uint64_t divide_group(uint64_t high, uint64_t low, uint64_t* remainder) noexcept {
    unsigned __int128 q = static_cast<unsigned __int128>(kGroupReciprocal) * high;
    q += (static_cast<unsigned __int128>(high) << 64) | low;
    uint64_t quotient = uint64_t(q >> 64) + 1;
    uint64_t rest = low - quotient * kLimbDecimalScale;
    if (rest > uint64_t(q)) {
        --quotient;
        rest += kLimbDecimalScale;
    }
    if (rest >= kLimbDecimalScale) {  // rare
        ++quotient;
        rest -= kLimbDecimalScale;
    }
    *remainder = rest;
    return quotient;
}

// Nineteen digits, with leading zeros, ending at `end`: 3 + 8 + 8, so that
// only two divisions are 64-bit ones.
static_assert(kLimbDecimalDigits == 3 + 8 + 8, "a group is three digits and twice eight");
inline void write_group(char* end, uint64_t group) noexcept {
    constexpr uint64_t kEight = 100000000;
    const uint64_t high = group / kEight;  // below 10^11
    write_eight_digits(end - 8, uint32_t(group - high * kEight));
    const uint32_t top = uint32_t(high / kEight);  // below 1000
    write_eight_digits(end - 16, uint32_t(high - top * kEight));
    end[-19] = char('0' + top / 100);
    memcpy(end - 18, &kDigitPairs[2 * (top % 100)], 2);
}

// The decimal digits of the magnitude held by `count` limbs (at least one),
// ending at `end`, with decimal_room_of_limbs(count) bytes of room before
// it; returns the first digit.  Each pass divides the whole number by 10^19
// and writes the remainder as a group of 19 digits, least significant group
// first; the limbs are overwritten on the way.
inline char* write_limbs_decimal(uint64_t* limbs, size_t count, char* end) noexcept {
    while (count > 1 && limbs[count - 1] == 0) --count;
    char* first = end;
    while (count > 1 || limbs[0] >= kLimbDecimalScale) {
        uint64_t remainder = 0;
        for (size_t i = count; i-- > 0;) limbs[i] = divide_group(remainder, limbs[i], &remainder);
        // A top limb below 10^19 became 0; the one under it is at least
        // 2^64 / 10^19 now.
        if (limbs[count - 1] == 0) --count;
        write_group(first, remainder);
        first -= kLimbDecimalDigits;
    }
    write_digits(first, limbs[0]);
    return first - decimal_digits(limbs[0]);
}

// The value of the decimal digits in [first, last), units of 1, 2 or 4
// bytes, into limbs, least significant first; returns their count (0 for
// zero), with room for limb_room_of_decimal(last - first).  The digits are
// taken 19 at a time from the most significant end: limbs = limbs * 10^19 +
// chunk.  The first chunk takes the remainder, one digit at a time, so that
// every later one is full: three digits, then (byte units) twice eight.
// Units are not checked: text rewritten after its digits were found (a
// bytearray changed by another thread) makes a wrong chunk, in unsigned
// arithmetic, never more limbs, since each chunk adds at most one.
template <typename Unit>
inline size_t read_limbs_decimal(const Unit* first, const Unit* last, uint64_t* limbs) noexcept {
    const Unit* p = first;
    size_t count = 0;
    ptrdiff_t chunkDigits = (last - p) % kLimbDecimalDigits;
    if (chunkDigits == 0) chunkDigits = kLimbDecimalDigits;
    uint64_t chunk = 0;
    for (const Unit* const chunkEnd = p + chunkDigits; p < chunkEnd; ++p) chunk = 10 * chunk + uint64_t(*p - '0');
    for (;;) {
        uint64_t carry = chunk;
        for (size_t i = 0; i < count; ++i) {
            const unsigned __int128 product = (unsigned __int128)limbs[i] * kLimbDecimalScale + carry;
            limbs[i] = uint64_t(product);
            carry = uint64_t(product >> 64);
        }
        if (carry) limbs[count++] = carry;
        if (p == last) break;

        chunk = 100 * uint64_t(p[0] - '0') + 10 * uint64_t(p[1] - '0') + uint64_t(p[2] - '0');
        p += 3;
        uint64_t eight[2];
        if constexpr (sizeof(Unit) == 1) {
            if (!read_eight_digits(p, &eight[0]) || !read_eight_digits(p + 8, &eight[1])) eight[0] = eight[1] = 0;
        } else {
            eight[0] = eight[1] = 0;
            for (int i = 0; i < 8; ++i) {
                eight[0] = 10 * eight[0] + uint64_t(p[i] - '0');
                eight[1] = 10 * eight[1] + uint64_t(p[8 + i] - '0');
            }
        }
        chunk = (chunk * 100000000 + eight[0]) * 100000000 + eight[1];
        p += 16;
    }
    return count;
}

// ---- limbs and the digits of a stored integer -----------------------------------

// Room for the digits of kDigitBits bits that `count` limbs make.
template <unsigned kDigitBits>
constexpr size_t digit_room_of_limbs(size_t count) noexcept {
    return count * 64 / kDigitBits + 1;
}

// The `count` digits of kDigitBits bits at `digits`, least significant
// first, packed into limbs; returns the limb count, at least 1, with room
// for (count * kDigitBits + 63) / 64 limbs, and at least one.  Each digit
// joins the bits gathered so far; one that fills the limb leaves its high
// bits to begin the next.  The top limb may be 0.
template <unsigned kDigitBits, typename Digit>
inline size_t limbs_from_digits(const Digit* digits, size_t count, uint64_t* limbs) noexcept {
    static_assert(kDigitBits < 64, "a digit is narrower than a limb");
    size_t limbCount = 0;
    uint64_t gathered = 0;
    unsigned gatheredBits = 0;
    for (size_t j = 0; j < count; ++j) {
        gathered |= uint64_t(digits[j]) << gatheredBits;
        gatheredBits += kDigitBits;
        if (gatheredBits >= 64) {
            limbs[limbCount++] = gathered;
            gatheredBits -= 64;
            gathered = uint64_t(digits[j]) >> (kDigitBits - gatheredBits);
        }
    }
    if (gatheredBits > 0 || limbCount == 0) limbs[limbCount++] = gathered;
    return limbCount;
}

// The `count` limbs as digits of kDigitBits bits, least significant first,
// with no zero digit on top; returns the digit count (0 for zero), with
// room for digit_room_of_limbs<kDigitBits>(count).  Each limb first
// completes the digit that the bits left over from the limbs before it
// began (fewer than kDigitBits of them), then gives whole digits while it
// has the bits, and leaves the rest over.
template <unsigned kDigitBits, typename Digit>
inline size_t digits_from_limbs(const uint64_t* limbs, size_t count, Digit* digits) noexcept {
    static_assert(kDigitBits < 64, "a digit is narrower than a limb");
    constexpr uint64_t kMask = (uint64_t(1) << kDigitBits) - 1;
    size_t digitCount = 0;
    uint64_t leftover = 0;
    unsigned leftoverBits = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t limb = limbs[i];
        digits[digitCount++] = Digit((leftover | limb << leftoverBits) & kMask);
        const unsigned taken = kDigitBits - leftoverBits;  // 1 to kDigitBits
        leftover = limb >> taken;
        for (leftoverBits = 64 - taken; leftoverBits >= kDigitBits; leftoverBits -= kDigitBits) {
            digits[digitCount++] = Digit(leftover & kMask);
            leftover >>= kDigitBits;
        }
    }
    if (leftoverBits > 0) digits[digitCount++] = Digit(leftover);
    while (digitCount > 0 && digits[digitCount - 1] == 0) --digitCount;
    return digitCount;
}

}  // namespace numconv
