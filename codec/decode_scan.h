// Private to the decoder: the classes of the bytes inside a string and
// the scans that the parser's stages share (plain runs of a string,
// whitespace, the rest of a literal).  Every scan stops on the NUL that
// follows the input at the latest.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>

#include "codec/utf8.h"

namespace {

// ---- byte classes --------------------------------------------------------------

// Class of each byte inside a string.  The table is the definition of what a
// string may hold: control bytes are plain, 0x80-0xBF cannot start a
// character, F5-F7 always encode above U+10FFFF, F8-FF start nothing.
enum ByteClass : uint8_t {
    CLASS_PLAIN = 1,
    CLASS_LEAD2 = 2,
    CLASS_LEAD3 = 3,
    CLASS_LEAD4 = 4,
    CLASS_END = 50,
    CLASS_QUOTE = 51,
    CLASS_ESCAPE = 52,
    CLASS_NO_SEQUENCE = 53,
    CLASS_CONTINUATION = 54,
    CLASS_ABOVE_MAX = 55,
};

constexpr std::array<uint8_t, 256> make_decoder_lookup() {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        uint8_t cls = CLASS_PLAIN;
        if (b == 0x00) cls = CLASS_END;
        else if (b == '"') cls = CLASS_QUOTE;
        else if (b == '\\') cls = CLASS_ESCAPE;
        else if (b >= 0x80 && b <= 0xBF) cls = CLASS_CONTINUATION;
        else if (b >= 0xC0 && b <= 0xDF) cls = CLASS_LEAD2;
        else if (b >= 0xE0 && b <= 0xEF) cls = CLASS_LEAD3;
        else if (b >= 0xF0 && b <= 0xF4) cls = CLASS_LEAD4;
        else if (b >= 0xF5 && b <= 0xF7) cls = CLASS_ABOVE_MAX;
        else if (b >= 0xF8) cls = CLASS_NO_SEQUENCE;
        table[b] = cls;
    }
    return table;
}

constexpr std::array<uint8_t, 256> g_decoderLookup = make_decoder_lookup();

static_assert(g_decoderLookup[0x00] == CLASS_END, "NUL ends every scan");
static_assert(g_decoderLookup[0x01] == CLASS_PLAIN && g_decoderLookup[0x1F] == CLASS_PLAIN,
              "raw control bytes are accepted as they are");
static_assert(g_decoderLookup[0x7F] == CLASS_PLAIN, "DEL is plain");
static_assert(g_decoderLookup['"'] == CLASS_QUOTE && g_decoderLookup['\\'] == CLASS_ESCAPE, "");
static_assert(g_decoderLookup[0x80] == CLASS_CONTINUATION && g_decoderLookup[0xBF] == CLASS_CONTINUATION, "");
static_assert(g_decoderLookup[0xC0] == CLASS_LEAD2 && g_decoderLookup[0xDF] == CLASS_LEAD2, "");
static_assert(g_decoderLookup[0xE0] == CLASS_LEAD3 && g_decoderLookup[0xEF] == CLASS_LEAD3, "");
static_assert(g_decoderLookup[0xF0] == CLASS_LEAD4 && g_decoderLookup[0xF4] == CLASS_LEAD4, "");
static_assert(g_decoderLookup[0xF5] == CLASS_ABOVE_MAX && g_decoderLookup[0xF7] == CLASS_ABOVE_MAX, "");
static_assert(g_decoderLookup[0xF8] == CLASS_NO_SEQUENCE && g_decoderLookup[0xFF] == CLASS_NO_SEQUENCE, "");

#if defined(__SSE2__)
// Quotation mark, backslash, NUL and every byte from 0x80 (its top bit).
inline utf8::Chunk not_plain_in_string(utf8::Chunk c) noexcept {
    using namespace utf8;
    return either(either(equal(c, splat('"')), equal(c, splat('\\'))), either(equal(c, splat(0)), c));
}
#endif

// First byte at or after `p` that is not plain inside a string: a quotation
// mark, a backslash, the NUL or a byte of a multi-byte sequence.  Sixteen
// bytes at a time while they lie before `end`, then byte by byte up to the
// NUL after the input, which stops the table loop.
inline const unsigned char* scan_plain(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
    p = utf8::scan16(p, end, [](utf8::Chunk c) { return not_plain_in_string(c); });
#endif
    while (g_decoderLookup[*p] == CLASS_PLAIN) ++p;
    return p;
}

#if defined(__SSE2__)
// Units of a str's storage equal to `value`, as a chunk mask: every byte of
// a matching unit is set.
template <typename Unit>
inline utf8::Chunk units_equal(utf8::Chunk c, uint32_t value) noexcept {
    if constexpr (sizeof(Unit) == 1) return _mm_cmpeq_epi8(c, _mm_set1_epi8(char(value)));
    else if constexpr (sizeof(Unit) == 2) return _mm_cmpeq_epi16(c, _mm_set1_epi16(short(value)));
    else return _mm_cmpeq_epi32(c, _mm_set1_epi32(int(value)));
}
#endif

// The same for a str's code points: only the quotation mark, the backslash
// and the NUL end a plain run; every other code point, control characters
// and lone surrogates included, stands for itself.
template <typename Unit>
inline const Unit* scan_plain_units(const Unit* p, const Unit* end) noexcept {
#if defined(__SSE2__)
    p = utf8::scan16(p, end, [](utf8::Chunk c) {
        return utf8::either(utf8::either(units_equal<Unit>(c, '"'), units_equal<Unit>(c, '\\')),
                            units_equal<Unit>(c, 0));
    });
#else
    (void)end;
#endif
    for (;; ++p) {
        const Unit u = *p;
        if (u == '"' || u == '\\' || u == 0) return p;
    }
}

// ---- whitespace ----------------------------------------------------------------

// Space, tab, line feed and carriage return; nothing else (no form feed, no
// byte-order mark).  The NUL after the input is not whitespace, so the loops
// stop there at the latest.  Indented documents put runs of a dozen spaces or
// more between tokens, so a run is skipped sixteen bytes at a time while they
// lie before `end` (a quarter fewer instructions on such documents).
template <typename Unit>
inline const Unit* skip_whitespace(const Unit* p, const Unit* end) noexcept {
    if (*p > ' ') return p;  // the common case: a token follows at once
#if defined(__SSE2__)
    p = utf8::scan16(p, end, [](utf8::Chunk c) {
        using utf8::either;
        const utf8::Chunk blank = either(either(units_equal<Unit>(c, ' '), units_equal<Unit>(c, '\n')),
                                         either(units_equal<Unit>(c, '\r'), units_equal<Unit>(c, '\t')));
        return _mm_xor_si128(blank, _mm_set1_epi8(char(0xFF)));
    });
#else
    (void)end;
#endif
    while (*p <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
}

// ---- literals ------------------------------------------------------------------

// Compares the rest of a literal unit by unit, stopping at the first
// difference, so the NUL after the input is never passed.  Null when it
// matches, else the first unit that differs.
template <typename Unit>
inline const Unit* mismatch(const Unit* p, const char* rest) noexcept {
    for (; *rest; ++p, ++rest)
        if (*p != static_cast<unsigned char>(*rest)) return p;
    return nullptr;
}

}  // namespace
