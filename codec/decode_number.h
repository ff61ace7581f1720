// Private to the decoder: numbers.  Integers within 64 bits are read in
// one pass; longer ones become limbs or go to the interpreter; numbers with
// a fraction or an exponent go to the number door (numconv/), mostly as a
// decimal mantissa and power of ten, without the text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/cpython_internals.h"
#include "codec/decode.h"
#include "codec/decode_scan.h"
#include "codec/decode_strict.h"
#include "codec/limbs.h"
#include "numconv/numconv.h"

namespace {

inline bool is_digit(uint32_t c) noexcept { return c - '0' < 10; }

// The value of the eight ASCII digits at `p`, or false when any of the eight
// bytes is not a digit; the caller makes sure that eight bytes lie before the
// end.  Little-endian SWAR: the digit test adds 0x46 (a carry into the top
// bit above '9') and subtracts 0x30 (a borrow below '0'); the value comes
// from three multiplications that combine neighbouring digits, pairs, then
// quads.
inline bool all_eight_digits(uint64_t v) noexcept {
    return !(((v + 0x4646464646464646ULL) | (v - 0x3030303030303030ULL)) & 0x8080808080808080ULL);
}

inline bool eight_digits(const unsigned char* p, uint64_t* value) noexcept {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digit combination reads bytes little-endian");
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

// The end of a run of digits: past the 64-bit range the rest of a long
// integer is only skipped, byte units eight at a time.  Out of line, away
// from the common short number.
template <typename Unit>
[[gnu::noinline]] const Unit* skip_digits(const Unit* p, const Unit* end) noexcept {
    if constexpr (sizeof(Unit) == 1)
        for (uint64_t eight; end - p >= 8 && (memcpy(&eight, p, 8), all_eight_digits(eight));) p += 8;
    while (is_digit(*p)) ++p;
    return p;
}

// Integer beyond 64 bits.  Its digits are taken 19 at a time (the most
// that fit 64 bits) from the most significant end and folded into 64-bit
// limbs, least significant first: limbs = limbs * 10^19 + chunk.  The limbs
// are handed over as little-endian bytes, a negative value as its two's
// complement.  Texts longer than kMaxLimbDigits go to the interpreter's own
// parser on a NUL-terminated copy, which also applies its limit on digits;
// the limit cannot be set below 640, so no shorter text can reach it.
static_assert(kLimbDecimalDigits == 3 + 8 + 8, "a full chunk is three digits and twice eight");
constexpr Py_ssize_t kMaxLimbDigits = 640;
// 10^640 < 2^2127: 34 limbs, and one more for the sign of a negative value.
constexpr size_t kMaxLimbs = 35;
static_assert(kMaxLimbDigits * 3322 / 1000 + 1 < 64 * (kMaxLimbs - 1), "limbs hold every short text");

// The int of sign `negative` and magnitude `limbs` (`count` of them, room
// for one more).  On 3.13 it is made from the interpreter's own digits in
// one copy (see cpython::long_from_digits), which the limbs give by
// shifting alone; other versions use PyLong_FromNativeBytes.  Ints below
// 2^(2 * PyLong_SHIFT) go through PyLong_FromLongLong, which hands out the
// shared small ints; only a bytearray rewritten while it was read (see
// below) can bring such a value here.
PyObject* long_from_limbs(bool negative, uint64_t* limbs, size_t count) noexcept {
#if defined(QUELT_HAVE_LONG_DIGITS)
    static_assert(PyLong_SHIFT < 64, "a digit is narrower than a limb");
    // Each limb first completes the digit that the bits left over from the
    // limbs before it began (fewer than PyLong_SHIFT of them), then gives
    // whole digits while it has the bits, and leaves the rest over.
    digit digits[kMaxLimbs * 64 / PyLong_SHIFT + 1];
    size_t digitCount = 0;
    uint64_t leftover = 0;
    unsigned leftoverBits = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t limb = limbs[i];
        digits[digitCount++] = digit((leftover | limb << leftoverBits) & PyLong_MASK);
        const unsigned taken = PyLong_SHIFT - leftoverBits;  // 1 to PyLong_SHIFT
        leftover = limb >> taken;
        for (leftoverBits = 64 - taken; leftoverBits >= PyLong_SHIFT; leftoverBits -= PyLong_SHIFT) {
            digits[digitCount++] = digit(leftover & PyLong_MASK);
            leftover >>= PyLong_SHIFT;
        }
    }
    if (leftoverBits > 0) digits[digitCount++] = digit(leftover);
    while (digitCount > 0 && digits[digitCount - 1] == 0) --digitCount;
    if (digitCount <= 2) {
        long long value = 0;
        for (size_t i = digitCount; i-- > 0;) value = (value << PyLong_SHIFT) | digits[i];
        return PyLong_FromLongLong(negative ? -value : value);
    }
    return cpython::long_from_digits(negative, digits, digitCount);
#else
    if (!negative)
        return PyLong_FromNativeBytes(limbs, count * sizeof limbs[0],
                                      Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
    // Two's complement over one more limb, whose sign bit is then set.
    limbs[count++] = 0;
    negate_limbs(limbs, count);
    return PyLong_FromNativeBytes(limbs, count * sizeof limbs[0], Py_ASNATIVEBYTES_LITTLE_ENDIAN);
#endif
}

template <typename Unit>
[[gnu::noinline]] PyObject* decode_big_integer(const Unit* first, const Unit* last) noexcept {
    const bool negative = *first == '-';
    const Unit* p = first + negative;
    if (last - p > kMaxLimbDigits) {
        const size_t length = size_t(last - first);
        char* copy = static_cast<char*>(PyObject_Malloc(length + 1));
        if (!copy) return PyErr_NoMemory();
        for (size_t i = 0; i < length; ++i) copy[i] = char(first[i]);  // a sign and digits
        copy[length] = '\0';
        PyObject* value = PyLong_FromString(copy, nullptr, 10);
        PyObject_Free(copy);
        return value;
    }

    uint64_t limbs[kMaxLimbs];
    size_t limbCount = 0;
    // The first chunk takes the remainder, one digit at a time, so that
    // every later one is full: three digits, then (byte units) twice eight.
    // Digits are not checked again: a unit rewritten meanwhile (a bytearray
    // changed by another thread) makes a wrong chunk, in unsigned arithmetic,
    // never more limbs: each chunk adds at most one.
    Py_ssize_t chunkDigits = (last - p) % kLimbDecimalDigits;
    if (chunkDigits == 0) chunkDigits = kLimbDecimalDigits;
    uint64_t chunk = 0;
    for (const Unit* const chunkEnd = p + chunkDigits; p < chunkEnd; ++p) chunk = 10 * chunk + uint64_t(*p - '0');
    for (;;) {
        uint64_t carry = chunk;
        for (size_t i = 0; i < limbCount; ++i) {
            const unsigned __int128 product = (unsigned __int128)limbs[i] * kLimbDecimalScale + carry;
            limbs[i] = uint64_t(product);
            carry = uint64_t(product >> 64);
        }
        if (carry) limbs[limbCount++] = carry;
        if (p == last) break;

        chunk = 100 * uint64_t(p[0] - '0') + 10 * uint64_t(p[1] - '0') + uint64_t(p[2] - '0');
        p += 3;
        uint64_t eight[2];
        if constexpr (sizeof(Unit) == 1) {
            if (!eight_digits(p, &eight[0]) || !eight_digits(p + 8, &eight[1])) eight[0] = eight[1] = 0;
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
    return long_from_limbs(negative, limbs, limbCount);
}

template <typename Input>
PyObject* decode_literal_number(Decoder<Input>* ds, const char* rest, size_t length, double value,
                                const char* message) noexcept {
    if (const auto* wrong = mismatch(ds->start + 1, rest)) return fail(ds, message, wrong);
    ds->start += length;
    return PyFloat_FromDouble(value);
}


// A number text too long for the converter to take as it is (hundreds of
// megabytes of zeros overflow its internal counters), read as its
// significant digits and a decimal exponent and handed over in that short
// form: "0.<digits>e<exponent>".  Up to 800 significant digits are kept;
// when later digits are dropped and any of them is not zero, a final '1'
// stands for them, which is all that correct rounding needs of them (a
// double is decided by its first 767 significant digits and whether
// anything follows).  The exponent saturates far beyond the double range.
// The text is the extent [first, last) that decode_double found; it is read
// once more here within those bounds, and a byte that is no longer a digit
// (a bytearray rewritten meanwhile) counts as a zero.
template <typename Unit>
[[gnu::noinline]] double convert_long_number(const Unit* first, const Unit* last) noexcept {
    constexpr int kKeptDigits = 800;
    constexpr int64_t kExponentCap = 1000000000;
    char text[kKeptDigits + 40];
    char* out = text;
    const Unit* p = first;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    *out++ = '0';
    *out++ = '.';
    char* const digitsStart = out;

    int64_t exponent = 0;  // decimal exponent of 0.<digits>
    bool seenNonZero = false;
    bool droppedNonZero = false;
    auto take = [&](uint32_t c, bool beforePoint) {
        const char digit = is_digit(c) ? char(c) : '0';
        if (!seenNonZero) {
            if (digit == '0') {
                if (!beforePoint) --exponent;  // a leading zero after the point
                return;
            }
            seenNonZero = true;
        }
        if (beforePoint) ++exponent;
        if (out - digitsStart < kKeptDigits) *out++ = digit;
        else if (digit != '0') droppedNonZero = true;
    };
    for (; p < last && *p != '.' && *p != 'e' && *p != 'E'; ++p) take(*p, true);
    if (p < last && *p == '.')
        for (++p; p < last && *p != 'e' && *p != 'E'; ++p) take(*p, false);
    if (p < last) {  // the exponent: [eE][+-]?digits
        ++p;
        bool negative = false;
        if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
        int64_t value = 0;
        for (; p < last; ++p) value = std::min<int64_t>(value * 10 + (is_digit(*p) ? *p - '0' : 0), kExponentCap);
        exponent += negative ? -value : value;
    }
    if (!seenNonZero) return *first == '-' ? -0.0 : 0.0;
    if (droppedNonZero) *out++ = '1';
    exponent = std::clamp<int64_t>(exponent, -kExponentCap, kExponentCap);
    out += snprintf(out, size_t(text + sizeof text - out), "e%lld", static_cast<long long>(exponent));
    size_t used = 0;
    return numconv::parse_double(text, size_t(out - text), &used);
}

// A number text of at most kLongNumberText units from a str's storage,
// narrowed for the converter (its extent holds only ASCII: digits, sign,
// point, exponent marker).  Out of line: the copy stays out of the frame of
// every nesting level.
template <typename Unit>
[[gnu::noinline]] double parse_unit_number(const Unit* first, Py_ssize_t length, size_t* used) noexcept {
    char text[kLongNumberText];
    for (Py_ssize_t i = 0; i < length; ++i) text[i] = char(first[i]);
    return numconv::parse_double(text, size_t(length), used);
}

// A number with a fraction or an exponent; `intEnd` is where its integer
// digits end and `intValue` their value, when `intExact` says they fit it.
// The extent is found by the converter's own grammar: digits, an optional
// '.' with optional digits, and an exponent only when a digit follows its
// marker and sign ('1e' and '1e+' end before the 'e').  On the way the
// digits are gathered into a decimal mantissa and power of ten, which the
// number door converts without the text as long as fewer than 20
// significant digits were met (nearly every number); otherwise the
// converter reads exactly that text.
template <typename Input, typename Unit = typename Input::Unit>
PyObject* decode_double(Decoder<Input>* ds, const Unit* first, const Unit* intEnd, uint64_t intValue,
                        bool intExact) noexcept {
    constexpr uint64_t kMantissaRoom = 1000000000000000000ULL;  // below this, one more digit fits
    constexpr int64_t kExponentCap = 1000000000;                // far past the double range
    uint64_t mantissa = intValue;
    bool exact = intExact && intValue < 10 * kMantissaRoom;
    int64_t exponent = 0;
    const Unit* p = intEnd;
    if (*p == '.') {
        ++p;
        if constexpr (sizeof(Unit) == 1) {
            // Fractions are long (coordinates, measurements): eight digits
            // at a time while the mantissa has room for them.
            uint64_t eight;
            while (mantissa < kMantissaRoom / 10000000 && ds->end - p >= 8 && eight_digits(p, &eight)) {
                mantissa = 100000000 * mantissa + eight;
                exponent -= 8;
                p += 8;
            }
        }
        for (; is_digit(*p); ++p) {
            if (mantissa < kMantissaRoom) {
                mantissa = 10 * mantissa + (*p - '0');
                --exponent;
            } else {
                exact = false;
            }
        }
    }
    if (*p == 'e' || *p == 'E') {
        const Unit* q = p + 1;
        bool negativeExponent = false;
        if (*q == '+' || *q == '-') negativeExponent = *q++ == '-';
        if (is_digit(*q)) {
            int64_t written = 0;
            for (; is_digit(*q); ++q)
                if (written < kExponentCap) written = 10 * written + (*q - '0');
            exponent += negativeExponent ? -written : written;
            p = q;
        }
    }
    const Py_ssize_t length = p - first;
    double value;
    if (exact && numconv::decimal_to_double(mantissa, exponent, *first == '-', &value)) {
        // decided without the text
    } else if (length <= kLongNumberText) {
        size_t used = 0;
        if constexpr (Input::kUtf8) value = numconv::parse_double(reinterpret_cast<const char*>(first), size_t(length), &used);
        else value = parse_unit_number(first, length, &used);
        p = first + used;
    } else {
        value = convert_long_number(first, p);
    }
    ds->start = p;
    return PyFloat_FromDouble(value);
}

template <typename Input>
PyObject* decode_number(Decoder<Input>* ds) noexcept {
    const auto* const first = ds->start;
    if (ds->strict && !strict_number(ds, first)) [[unlikely]] return nullptr;
    if (*first == 'I')
        return decode_literal_number(ds, "nfinity", 8, Py_HUGE_VAL, kErrInfinity);
    if (*first == 'N')
        return decode_literal_number(ds, "aN", 3, Py_NAN, kErrNaN);

    const auto* p = first;
    bool negative = false;
    if (*p == '-') {
        if (p[1] == 'I')
            return decode_literal_number(ds, "Infinity", 9, -Py_HUGE_VAL, kErrNegInfinity);
        negative = true;
        ++p;
    }
    const auto* const digits = p;

    // The accumulator may wrap; the flag records that the magnitude left the
    // 64-bit range of its sign (2^64 - 1, or 2^63 for negatives).
    const uint64_t limitBeforeMultiply = negative ? 0x0CCCCCCCCCCCCCCCULL : 0x1999999999999999ULL;
    const uint64_t limitOfResult = negative ? 0x8000000000000000ULL : 0xFFFFFFFFFFFFFFFFULL;
    uint64_t accumulator = 0;
    bool overflow = false;
    // Nineteen digits always fit in 64 bits: no test but the digit's in the loop.
    for (int count = 0; count < 19; ++count, ++p) {
        const unsigned digit = unsigned(*p) - '0';
        if (digit >= 10) break;
        accumulator = 10 * accumulator + digit;
    }
    overflow = accumulator > limitOfResult;  // nineteen digits past 2^63 for a negative
    // Later digits are checked until the magnitude leaves the range (leading
    // zeros keep it in); past that only the extent of the text matters.
    while (!overflow) {
        const unsigned digit = unsigned(*p) - '0';
        if (digit >= 10) break;
        if (accumulator > limitBeforeMultiply || limitOfResult - 10 * accumulator < digit) overflow = true;
        accumulator = 10 * accumulator + digit;
        ++p;
    }
    if (overflow) p = skip_digits(p, ds->end);

    // A '-' must be followed by digits; '-.5' is let through as -0.5.  A
    // number without any digit ('-', '-e5', '-.') is damaged data, not zero.
    if (p == digits && !(*p == '.' && is_digit(p[1])))
        return fail(ds, kErrNumberWithoutDigit, *p == '.' ? p + 1 : p);

    if (*p == '.' || *p == 'e' || *p == 'E') return decode_double(ds, first, p, accumulator, !overflow);

    ds->start = p;
    if (overflow) return decode_big_integer(first, p);
    if (negative) {
        // Magnitude 2^63 becomes INT64_MIN through the unsigned negation.
        return PyLong_FromLongLong(static_cast<long long>(0 - accumulator));
    }
    if (accumulator >= 0x8000000000000000ULL) return PyLong_FromUnsignedLongLong(accumulator);
    return PyLong_FromLongLong(static_cast<long long>(accumulator));
}

}  // namespace
