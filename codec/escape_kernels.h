// The escapers' loops over blocks of text.  Not a header of its own: it is
// included inside a namespace by escape.cpp, once per instruction set, after
// everything these loops use (the byte classes, the tables, the writers of
// single characters and the intrinsics).  With QUELT_ESCAPE_WIDE defined, in
// functions compiled for AVX2, byte input goes thirty-two bytes per block;
// otherwise, and for two- and four-byte units, sixteen units.  Each copy
// ends with the four entry points that escape.cpp dispatches to.

// ---- blocks -----------------------------------------------------------------------

#if defined(__SSE2__)
#if defined(QUELT_ESCAPE_WIDE)
using ByteBlock = __m256i;
constexpr ptrdiff_t kByteBlock = 32;

inline ByteBlock load_block(const uint8_t* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store_block(char* to, ByteBlock block) noexcept { _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), block); }

// No lambdas here: a lambda's body would not take the functions' target.
inline ByteBlock splat(char byte) noexcept { return _mm256_set1_epi8(byte); }

// As not_plain, thirty-two bytes at a time.
template <bool highBytesPlain>
inline ByteBlock block_marks(ByteBlock c, unsigned stops) noexcept {
    ByteBlock special;
    if (highBytesPlain) {
        // 0x00-0x1F, unsigned: the bytes that an unsigned maximum with 0x1F leaves at 0x1F.
        special = _mm256_cmpeq_epi8(_mm256_max_epu8(c, splat(0x1F)), splat(0x1F));
    } else {
        // Signed: the control characters and, as negative bytes, 0x80-0xFF.
        special = _mm256_cmpgt_epi8(splat(0x20), c);
    }
    special = _mm256_or_si256(special, _mm256_or_si256(_mm256_cmpeq_epi8(c, splat('"')), _mm256_cmpeq_epi8(c, splat('\\'))));
    if (stops & kStopSlash) special = _mm256_or_si256(special, _mm256_cmpeq_epi8(c, splat('/')));
    if (stops & kStopHtml) {
        special = _mm256_or_si256(special, _mm256_or_si256(_mm256_cmpeq_epi8(c, splat('&')),
                                                           _mm256_or_si256(_mm256_cmpeq_epi8(c, splat('<')),
                                                                           _mm256_cmpeq_epi8(c, splat('>')))));
    }
    return special;
}

inline uint32_t block_mask(ByteBlock marks) noexcept { return uint32_t(_mm256_movemask_epi8(marks)); }
inline bool any_marked(ByteBlock first, ByteBlock second) noexcept {
    const ByteBlock both = _mm256_or_si256(first, second);
    return !_mm256_testz_si256(both, both);
}
#else
using ByteBlock = __m128i;
constexpr ptrdiff_t kByteBlock = 16;

inline ByteBlock load_block(const uint8_t* p) noexcept { return load16(p); }
inline void store_block(char* to, ByteBlock block) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block); }
template <bool highBytesPlain>
inline ByteBlock block_marks(ByteBlock c, unsigned stops) noexcept { return not_plain<highBytesPlain>(c, stops); }
inline uint32_t block_mask(ByteBlock marks) noexcept { return uint32_t(_mm_movemask_epi8(marks)); }
inline bool any_marked(ByteBlock first, ByteBlock second) noexcept {
    return _mm_movemask_epi8(_mm_or_si128(first, second)) != 0;
}
#endif

// One block of units at `in`, narrowed to bytes and stored whole at `to`,
// with a bit per unit that ends a plain run: a byte block when the units
// are bytes and `left`, the units the step may take, holds one, else
// sixteen units (`left` is at least 16).  Where escapes are a few units
// apart, the loops pass 16 after each: a wider block would be scanned
// only to stop at the next one.
struct BlockStep {
    uint32_t marks;
    ptrdiff_t units;
};

template <bool highBytesPlain, unsigned stops, typename Unit>
inline BlockStep copy_block(const Unit* in, ptrdiff_t left, char* to) noexcept {
    if constexpr (sizeof(Unit) == 1 && kByteBlock > 16) {
        if (left >= kByteBlock) {
            const ByteBlock block = load_block(in);
            store_block(to, block);
            return {block_mask(block_marks<highBytesPlain>(block, stops)), kByteBlock};
        }
    }
    (void)left;
    const __m128i chunk = narrow16(in);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chunk);
    return {uint32_t(_mm_movemask_epi8(not_plain<highBytesPlain>(chunk, stops))), 16};
}
#endif

// ---- plain runs -------------------------------------------------------------------

// Copies the plain run at `in` a block at a time.  Storing whole blocks is
// safe: the escapers' callers reserve at least 6 bytes of room per unit,
// which leaves 96 for each 16.  `highBytesPlain` (bytes copied as
// they are) only for byte input.
template <bool highBytesPlain, unsigned stops, typename Unit>
inline const Unit* copy_plain_run(const Unit* in, const Unit* stop, char** out) noexcept {
    static_assert(!highBytesPlain || sizeof(Unit) == 1, "code points from 0x80 are never copied");
#if defined(__SSE2__)
    char* to = *out;
    // Called after each escape in text dense with them: sixteen units
    // first, whole blocks once they are plain.
    bool afterPlain = false;
    while (stop - in >= 16) {
        const BlockStep step = copy_block<highBytesPlain, stops>(in, afterPlain ? stop - in : 16, to);
        if (step.marks) {
            const unsigned plain = unsigned(__builtin_ctz(step.marks));
            *out = to + plain;
            return in + plain;
        }
        in += step.units;
        to += step.units;
        afterPlain = true;
    }
    *out = to;
#else
    (void)stop;
    (void)out;
#endif
    return in;
}

// After the first plain run of a text, its last 4 to 15 units at once when
// they are plain.  Only there: after an escape, a tail that short is
// cheaper to finish unit by unit than to try again (measured).
template <bool highBytesPlain, unsigned stops, typename Unit>
inline const Unit* copy_plain_tail_at_start(const Unit* in, const Unit* stop, char** out) noexcept {
#if defined(__SSE2__)
    const size_t left = size_t(stop - in);
    if (left - 4 < 12) in = copy_plain_tail<highBytesPlain, stops>(in, left, out);  // 4 <= left < 16
#else
    (void)stop;
    (void)out;
#endif
    return in;
}

// The plain run at the start of a text, and then its plain tail.
template <bool highBytesPlain, unsigned stops, typename Unit>
inline const Unit* copy_plain_start(const Unit* in, const Unit* stop, char** out) noexcept {
    in = copy_plain_run<highBytesPlain, stops>(in, stop, out);
    return copy_plain_tail_at_start<highBytesPlain, stops>(in, stop, out);
}

// Units taken one word at a time once a block is found dense with units to
// escape, before plain blocks are looked for again (measured: shorter
// stretches spend more on failed block tests, longer ones on the plain
// text that follows).
constexpr size_t kDenseStretch = 32;

// ---- code points -------------------------------------------------------------------

// Under ensureAscii.  A block at a time while the units are plain.  A
// block with one or two units to escape is copied up to the first, which
// is escaped, and the blocks go on from the next unit: text with an
// occasional accent stays in the block loop.  A block with more goes one
// word per unit for a stretch, which costs no mispredicted branch however
// often the text switches between ASCII, escapes and other scripts.
template <unsigned stops, typename Unit>
char* escape_code_points_ascii(const Unit* in, size_t count, char* out) noexcept {
    const Unit* const stop = in + count;
    const AsciiWords& asciiWords = g_asciiWords[stops];
#if defined(__SSE2__)
    if (count - 4 < 12) in = copy_plain_tail<false, stops>(in, count, &out);  // 4 <= count < 16, all plain
    bool afterPlain = true;
    while (stop - in >= 16) {
        const BlockStep step = copy_block<false, stops>(in, afterPlain ? stop - in : 16, out);
        const uint32_t mask = step.marks;
        if (mask == 0) {
            in += step.units;
            out += step.units;
            afterPlain = true;
            continue;
        }
        afterPlain = false;
        const unsigned plain = unsigned(__builtin_ctz(mask));
        in += plain;
        out += plain;
        // At most two to escape among the first sixteen units: a wide block
        // is judged as a narrow one would be.
        const uint32_t firstSixteen = mask & 0xFFFF;
        const uint32_t afterFirst = firstSixteen & (firstSixteen - 1);
        if ((afterFirst & (afterFirst - 1)) == 0) {
            out = write_code_point_word<Unit>(asciiWords, *in++, out);
            continue;
        }
        const Unit* const stretchEnd = size_t(stop - in) > kDenseStretch ? in + kDenseStretch : stop;
        // Two units per turn: half the loop's own tests.
        for (; stretchEnd - in >= 2; in += 2) {
            out = write_code_point_word<Unit>(asciiWords, in[0], out);
            out = write_code_point_word<Unit>(asciiWords, in[1], out);
        }
        if (in < stretchEnd) out = write_code_point_word<Unit>(asciiWords, *in++, out);
    }
#endif
    while (in < stop) out = write_code_point_word<Unit>(asciiWords, *in++, out);
    return out;
}

// Plain runs go a block at a time, as in the byte escapers.  Without
// ensureAscii the loop takes one code point at a time, writes a non-ASCII
// one as UTF-8, and after a plain one tries a run again.
template <unsigned stops, typename Unit>
char* escape_code_points_utf8(const EscapeOptions& options, const Unit* in, size_t count, char* out) noexcept {
    const std::array<uint8_t, 256>& classes = g_runTables[stops];
    const Unit* const stop = in + count;
    in = copy_plain_start<false, stops>(in, stop, &out);
    while (in < stop) {
        const uint32_t cp = *in++;
        if (cp >= 0x80) {
            out = utf8::encode_code_point(out, cp);
            continue;
        }
        const uint8_t cls = classes[cp];
        if (cls == CPY) {
            *out++ = char(cp);
            in = copy_plain_run<false, stops>(in, stop, &out);
        } else {
            out = write_ascii_escape(options, uint8_t(cp), cls, out);
        }
    }
    return out;
}

template <unsigned stops, typename Unit>
char* escape_code_points_for(const EscapeOptions& options, const Unit* in, size_t count, char* out) noexcept {
    if (options.ensureAscii) return escape_code_points_ascii<stops>(in, count, out);
    return escape_code_points_utf8<stops>(options, in, count, out);
}

// ---- bytes -----------------------------------------------------------------------

// The block loop of the byte escapers: two byte blocks at a time, else one
// byte block or sixteen bytes, stored whole.  A block's first byte that is
// not plain, when it is ASCII, is written as its word on the spot and the
// blocks go on from the byte after it, so that text with a quote or a slash every few words
// never leaves this loop.  Returns at the first byte from 0x80 that
// `highBytesPlain` does not cover, or with fewer than sixteen bytes left.
// The stores stay within the room: every byte still to come has its
// kEscapedBytesPerByte bytes, and at least fifteen follow an escaped one.
template <bool highBytesPlain, unsigned stops>
inline const uint8_t* escape_blocks(const AsciiWords& words, const uint8_t* in, const uint8_t* stop,
                                    char** out) noexcept {
#if defined(__SSE2__)
    char* to = *out;
    // Pairs of blocks only after a plain block: where escapes are a few
    // bytes apart, a single block is all the loop uses before the next one.
    bool afterPlain = true;
    while (stop - in >= 16) {
        uint64_t mask;
        if (afterPlain && stop - in >= 2 * kByteBlock) {
            // Two blocks per turn while they are plain: half the loop's own
            // work, one test for both.
            const ByteBlock first = load_block(in);
            const ByteBlock second = load_block(in + kByteBlock);
            const ByteBlock firstMarks = block_marks<highBytesPlain>(first, stops);
            const ByteBlock secondMarks = block_marks<highBytesPlain>(second, stops);
            store_block(to, first);
            store_block(to + kByteBlock, second);
            if (!any_marked(firstMarks, secondMarks)) {
                in += 2 * kByteBlock;
                to += 2 * kByteBlock;
                continue;
            }
            mask = block_mask(firstMarks) | uint64_t(block_mask(secondMarks)) << kByteBlock;
        } else {
            const BlockStep step = copy_block<highBytesPlain, stops>(in, afterPlain ? stop - in : 16, to);
            if (step.marks == 0) {
                in += step.units;
                to += step.units;
                afterPlain = true;
                continue;
            }
            mask = step.marks;
        }
        const unsigned plain = unsigned(__builtin_ctzll(mask));
        in += plain;
        to += plain;
        if (!highBytesPlain && *in >= 0x80) break;
        to = store_ascii_word(words[*in++], to);  // an embedded NUL included: \u0000
        afterPlain = false;
    }
    *out = to;
#else
    (void)words;
    (void)stop;
    (void)out;
#endif
    return in;
}

template <unsigned stops>
char* escape_validated(const EscapeOptions& options, const char* io, const char* end, char* out,
                       const char** error, bool* copiedNonAscii) noexcept {
    const std::array<uint8_t, 256>& classes = g_runTables[stops];
    const AsciiWords& words = g_asciiWords[stops];
    const uint8_t* const stop = reinterpret_cast<const uint8_t*>(end);
    const uint8_t* in = escape_blocks<false, stops>(words, reinterpret_cast<const uint8_t*>(io), stop, &out);
    in = copy_plain_tail_at_start<false, stops>(in, stop, &out);

    // One character at a time where the blocks stop: a byte from 0x80 or
    // the last fifteen bytes, then the blocks again.  No bounds test per
    // byte: the NUL at `stop` has class END and is the only way out of the
    // loop.  Multi-byte sequences check the remaining count against `stop`
    // before reading past their lead byte.
    for (;; in = escape_blocks<false, stops>(words, in, stop, &out)) {
        const uint8_t byte = *in;
        const uint8_t cls = classes[byte];
        int length;
        switch (cls) {
        case CPY:
            // Only in the last fifteen bytes: their plain run, up to the
            // NUL (class END) at the latest.
            *out++ = char(byte);
            ++in;
            while (classes[*in] == CPY) *out++ = char(*in++);
            continue;
        case RAW:
            *copiedNonAscii = true;
            *out++ = char(byte);
            ++in;
            continue;
        case END:
            if (in == stop) return out;
            out = write_hex_byte(out, 0);
            ++in;
            continue;
        case U2: length = 2; break;
        case U3: length = 3; break;
        case U4: length = 4; break;
        case U5: case U6:
            return escape_failed(error, kErrSequenceLength);
        default:
            out = write_ascii_escape(options, byte, cls, out);
            ++in;
            continue;
        }
        if (stop - in < length) return escape_failed(error, kErrUnterminated);
        const utf8::Sequence sequence = utf8::decode_sequence(in, length);
        switch (sequence.error) {
        case utf8::SequenceError::None:
            break;
        case utf8::SequenceError::BadContinuation:
            return escape_failed(error, length == 2 ? kErrContinuation2 : length == 3 ? kErrContinuation3
                                                                                      : kErrContinuation4);
        case utf8::SequenceError::Overlong:
            return escape_failed(error, length == 2 ? kErrOverlong2 : length == 3 ? kErrOverlong3 : kErrOverlong4);
        case utf8::SequenceError::AboveMax:
            return escape_failed(error, kErrAboveMax);
        }
        out = sequence.codePoint < 0x10000 ? write_hex_unit(out, sequence.codePoint)
                                           : write_hex_pair(out, sequence.codePoint);
        in += length;
    }
}

template <unsigned stops>
char* escape_unvalidated(const EscapeOptions& options, const char* io, const char* end, char* out) noexcept {
    const std::array<uint8_t, 256>& classes = g_runTables[stops];
    const AsciiWords& words = g_asciiWords[stops];
    const uint8_t* const stop = reinterpret_cast<const uint8_t*>(end);
    const uint8_t* in = escape_blocks<true, stops>(words, reinterpret_cast<const uint8_t*>(io), stop, &out);
    in = copy_plain_tail_at_start<true, stops>(in, stop, &out);

    // The last fifteen bytes at most.  As above, the NUL at `stop` is the
    // only end test.  The lead-byte classes mean nothing here: those bytes
    // are copied like class CPY.
    for (;;) {
        const uint8_t byte = *in++;
        const uint8_t cls = classes[byte];
        if (cls <= RAW && cls != END) {
            *out++ = char(byte);
            continue;
        }
        if (cls == END && in - 1 == stop) return out;
        out = write_ascii_escape(options, byte, cls, out);
    }
}

// ---- in the str's own width ------------------------------------------------------

// Plain units, the non-ASCII ones included, are copied a block at a time:
// within the room, since every unit left has kEscapedBytesPerByte units of
// it.  A block stops at its first ASCII unit to escape, which is written as
// its word, and the blocks go on from the unit after it.  The short tail
// goes one unit at a time.
template <unsigned stops, typename Unit>
char* escape_in_kind_for(const Unit* in, size_t count, char* out) noexcept {
    const std::array<uint8_t, 256>& classes = g_runTables[stops];
    const Unit* const stop = in + count;
    const AsciiWords& asciiWords = g_asciiWords[stops];
#if defined(__SSE2__)
    bool afterPlain = true;
    while (stop - in >= 16) {
        uint32_t mask;
        ptrdiff_t units = 16;
        if constexpr (sizeof(Unit) == 1) {
            // Bytes are their own narrowed form.
            const BlockStep step = copy_block<true, stops>(in, afterPlain ? stop - in : 16, out);
            mask = step.marks;
            units = step.units;
        } else {
            mask = uint32_t(_mm_movemask_epi8(not_plain<true>(narrow_in_kind16(in), stops)));
            for (size_t i = 0; i < sizeof(Unit); ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + i, load16(reinterpret_cast<const char*>(in) + 16 * i));
        }
        afterPlain = mask == 0;
        if (mask == 0) {
            in += units;
            out += units * ptrdiff_t(sizeof(Unit));
            continue;
        }
        const unsigned plain = unsigned(__builtin_ctz(mask));
        in += plain;
        out = store_word_in_kind<Unit>(asciiWords[*in++ & 0x7F], out + plain * sizeof(Unit));
    }
#endif
    for (; in < stop; ++in) {
        const uint32_t unit = *in;
        if (unit >= 0x80 || classes[unit] == CPY) out = store_unit<Unit>(out, unit);
        else out = store_word_in_kind<Unit>(asciiWords[unit], out);
    }
    return out;
}

// ---- entry points ---------------------------------------------------------------

// Each escaper is made once per set of run stops, so that its plain-run
// test holds only the comparisons the options need.
char* validated(const EscapeOptions& options, const char* io, const char* end, char* out, const char** error,
                bool* copiedNonAscii) noexcept {
    switch (run_stops(options)) {
    case kStopNone: return escape_validated<kStopNone>(options, io, end, out, error, copiedNonAscii);
    case kStopSlash: return escape_validated<kStopSlash>(options, io, end, out, error, copiedNonAscii);
    case kStopHtml: return escape_validated<kStopHtml>(options, io, end, out, error, copiedNonAscii);
    default: return escape_validated<kStopSlash | kStopHtml>(options, io, end, out, error, copiedNonAscii);
    }
}

char* unvalidated(const EscapeOptions& options, const char* io, const char* end, char* out) noexcept {
    switch (run_stops(options)) {
    case kStopNone: return escape_unvalidated<kStopNone>(options, io, end, out);
    case kStopSlash: return escape_unvalidated<kStopSlash>(options, io, end, out);
    case kStopHtml: return escape_unvalidated<kStopHtml>(options, io, end, out);
    default: return escape_unvalidated<kStopSlash | kStopHtml>(options, io, end, out);
    }
}

template <typename Unit>
char* code_points(const EscapeOptions& options, const Unit* in, size_t count, char* out) noexcept {
    switch (run_stops(options)) {
    case kStopNone: return escape_code_points_for<kStopNone>(options, in, count, out);
    case kStopSlash: return escape_code_points_for<kStopSlash>(options, in, count, out);
    case kStopHtml: return escape_code_points_for<kStopHtml>(options, in, count, out);
    default: return escape_code_points_for<kStopSlash | kStopHtml>(options, in, count, out);
    }
}

template <typename Unit>
char* in_kind(const EscapeOptions& options, const Unit* in, size_t count, char* out) noexcept {
    switch (run_stops(options)) {
    case kStopNone: return escape_in_kind_for<kStopNone>(in, count, out);
    case kStopSlash: return escape_in_kind_for<kStopSlash>(in, count, out);
    case kStopHtml: return escape_in_kind_for<kStopHtml>(in, count, out);
    default: return escape_in_kind_for<kStopSlash | kStopHtml>(in, count, out);
    }
}
