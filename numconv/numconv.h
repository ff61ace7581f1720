// The one door to the number libraries: doubles to JSON text and number text
// to doubles.  Typed and stateless: nothing is allocated per call, and any
// number of threads may call these functions at once.  Integer text, in
// both directions, is in numconv/integers.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace numconv {

// Room format_double needs at `out`: the longest text is 24 bytes (as in
// "-2.2250738585072014e-308") and a NUL follows it, but the digits are laid
// out with copies of a fixed size, which may write up to 34 bytes.
inline constexpr size_t kDoubleTextRoom = 40;

// Writes the shortest text that reads back as `value`: plain notation for
// decimal exponents from -4 to 15, with ".0" after an integral value ("1.0",
// "0.0001", "123456789012345.0"), scientific notation otherwise, with a sign
// on every exponent and no padding ("1e+16", "1.5e-5", "5e-324").  NaN and
// the infinities are written as "NaN", "Infinity" and "-Infinity" when
// `allowNonFinite`, else refused.  Returns the length written (a NUL
// follows it), or 0 when the value was refused.
size_t format_double(double value, bool allowNonFinite, char* out) noexcept;

// The double nearest to the longest decimal number at the start of
// [text, text + length): an optional '-', digits, an optional '.' with
// optional digits (or, after the '-', a '.' and digits), and an exponent
// [eE][+-]?digits only when it has a digit.  *used is the byte count of that
// number, 0 when there is none (the result is then 0.0).  No other form is
// read: no '+' sign, no "inf" or "nan" words, no hexadecimal.
double parse_double(const char* text, size_t length, size_t* used) noexcept;

// The double nearest to mantissa * 10^exponent, negated when `negative`, for
// a number text whose significant digits all fit in `mantissa` (fewer than
// 20 of them), so the caller, which read the digits already, need not hand
// over the text.  False in the rare cases that only the text can decide;
// the caller then calls parse_double.
bool decimal_to_double(uint64_t mantissa, int64_t exponent, bool negative, double* value) noexcept;

// The double nearest to a number text of any length: [first, last) holds
// exactly one number of parse_double's grammar, in units of 1, 2 or 4 bytes
// (a str's storage).  Texts of any length are read in a condensed form that
// parse_double takes as it is (hundreds of megabytes of zeros would
// overflow a converter's counters).  A unit that is not where the grammar
// put it (a bytearray rewritten after the number was found) counts as a
// zero digit.  Defined for uint8_t, uint16_t and uint32_t units.
template <typename Unit>
double parse_long_number(const Unit* first, const Unit* last) noexcept;

}  // namespace numconv
