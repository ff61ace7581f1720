// loads(strict=True): the checks that narrow the default grammar to
// RFC 8259's.  The default accepts more (leading zeros, '1.', '1.e5',
// '-.5', raw control characters in strings, NaN and Infinity, UTF-8
// encoded surrogates); strict mode refuses each with a message of its own.
// Every check here runs only when Decoder.strict is set, out of line, after
// one flag test on the common path, so the default parse pays nothing for
// them.  They read the text the default parser has just scanned or is
// about to scan, so the error positions are the same kind of position.
#pragma once

#include "codec/decode.h"
#include "codec/decode_scan.h"

namespace {

// A number at `first` (its first unit: '-', a digit, 'N' or 'I'),
// checked against  -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
// False with the error recorded when it breaks that grammar in a way the
// default parser would let through; true otherwise (the default parser
// then reads it, and reports anything else).
template <typename Input, typename Unit = typename Input::Unit>
[[gnu::noinline, gnu::cold]] bool strict_number(Decoder<Input>* ds, const Unit* first) noexcept {
    const auto digit = [](Unit c) { return uint32_t(c) - '0' < 10; };
    const Unit* p = first;
    if (*p == '-') ++p;
    if (*p == 'N' || *p == 'I') {
        fail(ds, kErrStrictNonFinite, first);
        return false;
    }
    if (*p == '0') {
        if (digit(p[1])) {
            fail(ds, kErrStrictLeadingZero, p);
            return false;
        }
        ++p;
    } else if (digit(*p)) {
        while (digit(*p)) ++p;
    } else {
        if (*p == '.') {
            fail(ds, kErrStrictIntegerDigit, p);
            return false;
        }
        return true;  // '-' alone: the default parser's own error
    }
    if (*p == '.') {
        ++p;
        if (!digit(*p)) {
            fail(ds, kErrStrictFractionDigit, p);
            return false;
        }
        while (digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!digit(*p)) {
            fail(ds, kErrStrictExponentDigit, p);
            return false;
        }
    }
    return true;
}

// The first unit of [first, last) that strict mode refuses inside a string:
// a control character (U+0000 to U+001F), or in UTF-8 input the lead byte
// of an encoded surrogate (ED A0..BF ..); null when there is none.  The
// scan may look one unit past `last`, at most at the input's final NUL.
template <bool kUtf8, typename Unit>
const Unit* strict_string_fault(const Unit* first, const Unit* last, bool* surrogate) noexcept {
    for (const Unit* p = first; p < last; ++p) {
        if (uint32_t(*p) < 0x20) {
            *surrogate = false;
            return p;
        }
        if constexpr (kUtf8) {
            if (*p == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF) {
                *surrogate = true;
                return p;
            }
        }
    }
    return nullptr;
}

// Checks the string that began at the quotation mark `open` and whose
// parse gave `text` (null on failure).  The earliest fault wins: one met
// before the error that ended the parse replaces that error.  Returns
// `text`, or null with the error recorded (`text` released).
template <typename Input, typename Unit = typename Input::Unit>
[[gnu::noinline, gnu::cold]] PyObject* strict_string(Decoder<Input>* ds, const Unit* open, PyObject* text) noexcept {
    const Unit* last;
    if (text) {
        last = ds->start - 1;  // the closing quotation mark
    } else if (ds->errorStr && !PyErr_Occurred()) {
        // Up to the unit the error points at; that unit too when the parse
        // stopped there for want of a closing quotation mark, which a raw
        // NUL also ends with.
        last = ds->errorAt;
        if (ds->errorStr == kErrUnmatchedQuote && last < ds->end) ++last;
    } else {
        return nullptr;  // a Python exception stands
    }
    bool surrogate = false;
    const Unit* const fault = strict_string_fault<Input::kUtf8>(open + 1, last, &surrogate);
    if (!fault) return text;
    Py_XDECREF(text);
    return fail(ds, surrogate ? kErrStrictSurrogate : kErrStrictControl, fault);
}

// A byte-order mark at the start of the document: the UTF-8 bytes EF BB BF,
// or the character U+FEFF of a str.
template <typename Input, typename Unit = typename Input::Unit>
bool starts_with_byte_order_mark(const Unit* first, const Unit* end) noexcept {
    if constexpr (Input::kUtf8) {
        return end - first >= 3 && first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF;
    } else {
        return first < end && uint32_t(*first) == 0xFEFF;
    }
}

}  // namespace
