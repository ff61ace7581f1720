// The string escapers: JSON string contents from UTF-8 bytes or from a str's
// code points.  Plain C++ with no interpreter, so they are tested on their
// own (tests/native/escape_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/utf8.h"

struct EscapeOptions {
    bool ensureAscii;           // non-ASCII as \u escapes (UTF-8 validated)
    bool encodeHTMLChars;       // < > & as \u escapes
    bool escapeForwardSlashes;  // / as \/
};

// Room the escapers need: this many output bytes per input byte or code
// point (\u00XX), twice as many per code point above U+FFFF under
// ensureAscii (a surrogate pair of escapes).
inline constexpr size_t kEscapedBytesPerByte = 6;

// What escape_code_points and escape_in_kind may store past their room: an
// escape is stored as a word of eight units, of which it uses up to six.
inline constexpr size_t kEscapeWordSlack = 8;

// ensureAscii: validates the UTF-8 in [io, end) and writes every non-ASCII
// character as \u escapes (a surrogate pair above U+FFFF); lone surrogates in
// their three-byte form pass as their own escape.  Stray continuation bytes
// and 0xFE/0xFF are copied as they are, setting *copiedNonAscii (else left
// alone).  *end must be a NUL: it ends the scan.  Returns the end of the
// output, or null with *error set to the message when the bytes are not
// valid UTF-8.
char* Buffer_EscapeStringValidated(const EscapeOptions& options, const char* io, const char* end,
                                   char* out, const char** error, bool* copiedNonAscii) noexcept;

// ensureAscii off: escapes only the ASCII characters that need it and copies
// every other byte, valid UTF-8 or not.  *end must be a NUL.
char* Buffer_EscapeStringUnvalidated(const EscapeOptions& options, const char* io, const char* end,
                                     char* out) noexcept;

// Escapes `count` code points (1-, 2- or 4-byte units, as a str stores them)
// straight from their storage: the text the byte escapers write for their
// UTF-8 form ("surrogatepass" for lone surrogates).  Under ensureAscii it
// stores whole 8-byte words: reserve kEscapeWordSlack bytes past the room.
// Defined for uint8_t, uint16_t and uint32_t units.
template <typename Unit>
char* escape_code_points(const EscapeOptions& options, const Unit* in, size_t count, char* out) noexcept;

// ensureAscii off, for a str that is not ASCII: escapes `count` code units
// into units of the same width at `out` (which need not be aligned),
// copying every unit from 0x80 as it is, lone surrogates included.  The
// units are the code points the UTF-8 escapers' output decodes to.  Room:
// kEscapedBytesPerByte units per unit, and kEscapeWordSlack bytes past
// it.  Returns the end of the output.
// Defined for the same three widths.
template <typename Unit>
char* escape_in_kind(const EscapeOptions& options, const Unit* in, size_t count, char* out) noexcept;

// Whether the escapers run their AVX2 loops (thirty-two bytes per block),
// chosen once when the module is loaded: on x86-64 processors that have
// AVX2, unless QUELT_ESCAPE_BASELINE is set in the environment; even then,
// texts under 64 units take the baseline loops.  The output is the same
// either way.
bool escape_loops_are_wide() noexcept;

// The ASCII characters that end a plain run besides the quote, the
// backslash and the control characters: only those the options escape, so
// that text full of '/', '<', '>' or '&' is copied sixteen bytes at a time
// when they are left as they are.
inline constexpr unsigned kStopNone = 0;
inline constexpr unsigned kStopSlash = 1;  // escapeForwardSlashes
inline constexpr unsigned kStopHtml = 2;   // encodeHTMLChars: & < >

constexpr unsigned run_stops(const EscapeOptions& options) noexcept {
    return (options.escapeForwardSlashes ? kStopSlash : kStopNone) | (options.encodeHTMLChars ? kStopHtml : kStopNone);
}

#if defined(__SSE2__)
namespace escape_detail {

// Marks the bytes that end a plain run: control characters and the NUL,
// " and \, the characters of `stops`, and with `highBytesPlain` off every
// byte from 0x80.  The escapers' table loops then decide them under the
// call's options.  The loops pass `stops` as a constant, so that only the
// tests it asks for are made.
template <bool highBytesPlain>
inline utf8::Chunk not_plain(utf8::Chunk c, unsigned stops) noexcept {
    using namespace utf8;
    // One signed comparison marks the control characters and, as negative
    // bytes, 0x80-0xFF as well.
    Chunk special = highBytesPlain ? control(c) : _mm_cmplt_epi8(c, splat(0x20));
    special = either(special, either(equal(c, splat('"')), equal(c, splat('\\'))));
    if (stops & kStopSlash) special = either(special, equal(c, splat('/')));
    if (stops & kStopHtml) {
        special = either(special, either(equal(c, splat('&')), either(equal(c, splat('<')), equal(c, splat('>')))));
    }
    return special;
}

}  // namespace escape_detail
#endif

// The longest text copy_short_plain copies.
inline constexpr size_t kShortPlainMax = 16;

// Text of 1 to 16 bytes that the escapers copy unchanged under `stops`
// (printable ASCII but " \ and the characters of `stops`): copied to
// `out`, true.
// Otherwise false, with nothing written.  The loads overlap rather than
// reach past the text, and exactly its bytes are stored.  Inline, so that
// the short strings most documents are made of cost no call.
inline bool copy_short_plain(const char* text, size_t length, char* out, unsigned stops) noexcept {
#if defined(__SSE2__)
    if (length - 1 >= kShortPlainMax) return false;  // 0 or above 16
    if (length >= 8) {
        const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text));
        const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + length - 8));
        if (_mm_movemask_epi8(escape_detail::not_plain<false>(_mm_unpacklo_epi64(head, tail), stops)) != 0) return false;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), head);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + length - 8), tail);
        return true;
    }
    uint32_t head, tail;  // 4 to 7 bytes: two words; 1 to 3: first, middle and last byte
    if (length >= 4) {
        memcpy(&head, text, 4);
        memcpy(&tail, text + length - 4, 4);
    } else {
        // The unused fourth byte is a space, which is plain.
        head = uint8_t(text[0]) | uint32_t(uint8_t(text[length / 2])) << 8 |
               uint32_t(uint8_t(text[length - 1])) << 16 | uint32_t(' ') << 24;
        tail = head;
    }
    const __m128i words = _mm_cvtsi64_si128(static_cast<long long>(uint64_t(tail) << 32 | head));
    if ((_mm_movemask_epi8(escape_detail::not_plain<false>(words, stops)) & 0xFF) != 0) return false;
    if (length >= 4) {
        memcpy(out, &head, 4);
        memcpy(out + length - 4, &tail, 4);
    } else {
        out[0] = text[0];
        out[length / 2] = text[length / 2];
        out[length - 1] = text[length - 1];
    }
    return true;
#else
    (void)text;
    (void)length;
    (void)out;
    (void)stops;
    return false;
#endif
}

// The longest text copy_medium_plain copies: three blocks, which most
// names, identifiers and URLs fit.
inline constexpr size_t kMediumPlainMax = 48;

// As copy_short_plain, for 17 to 48 bytes: blocks at 0 and 16 (the middle
// one only past 32 bytes) and the last sixteen bytes, which overlap them.
inline bool copy_medium_plain(const char* text, size_t length, char* out, unsigned stops) noexcept {
#if defined(__SSE2__)
    if (length - 17 > kMediumPlainMax - 17) return false;
    const size_t middleAt = length > 32 ? 16 : 0;
    const auto block = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)); };
    const __m128i head = block(0);
    const __m128i middle = block(middleAt);
    const __m128i tail = block(length - 16);
    const __m128i marks = _mm_or_si128(escape_detail::not_plain<false>(head, stops),
                                       _mm_or_si128(escape_detail::not_plain<false>(middle, stops),
                                                    escape_detail::not_plain<false>(tail, stops)));
    if (_mm_movemask_epi8(marks) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + middleAt), middle);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + length - 16), tail);
    return true;
#else
    (void)text;
    (void)length;
    (void)out;
    (void)stops;
    return false;
#endif
}

// Whether the escapers copy all 1 to 48 bytes of `text` unchanged whatever
// the options: printable ASCII but " \ / & < >.  Reads only the text.
inline bool plain_under_every_option(const char* text, size_t length) noexcept {
#if defined(__SSE2__)
    constexpr unsigned kEveryStop = kStopSlash | kStopHtml;
    if (length <= 16) {
        char copy[16];
        return copy_short_plain(text, length, copy, kEveryStop);
    }
    if (length > 48) return false;
    // Blocks at 0 and 16, and the last sixteen bytes, which overlap them.
    const auto marks = [&](size_t at) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        return _mm_movemask_epi8(escape_detail::not_plain<false>(chunk, kEveryStop));
    };
    return (marks(0) | (length > 32 ? marks(16) : 0) | marks(length - 16)) == 0;
#else
    (void)text;
    (void)length;
    return false;
#endif
}
