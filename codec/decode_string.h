// Private to the decoder: strings, and the cache of short object keys.
// Plain ASCII strings become a str with one copy; escapes and multi-byte
// UTF-8 go through the scratch buffer of code points.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "codec/decode.h"
#include "codec/decode_scan.h"
#include "codec/decode_strict.h"
#include "codec/utf8.h"

namespace {

// Grows the scratch buffer to hold at least `slots` code points, keeping the
// first `used`.  Rare path: kept out of line.  Running out of memory is
// MemoryError, as for the value stack: the document may be well formed.
template <typename Input>
[[gnu::noinline]] bool grow_scratch(Decoder<Input>* ds, Py_ssize_t used, Py_ssize_t slots) noexcept {
    Py_ssize_t capacity = ds->escEnd - ds->escStart;
    while (capacity < slots) {
        if (capacity > PY_SSIZE_T_MAX / 2 / Py_ssize_t(sizeof(uint32_t))) {
            PyErr_SetString(PyExc_MemoryError, kErrNoMemory);
            return false;
        }
        capacity *= 2;
    }
    const size_t bytes = size_t(capacity) * sizeof(uint32_t);
    uint32_t* block;
    if (ds->escHeap) {
        block = static_cast<uint32_t*>(PyObject_Realloc(ds->escStart, bytes));
    } else {
        block = static_cast<uint32_t*>(PyObject_Malloc(bytes));
        if (block) memcpy(block, ds->escStart, size_t(used) * sizeof(uint32_t));
    }
    if (!block) {
        PyErr_SetString(PyExc_MemoryError, kErrNoMemory);
        return false;
    }
    ds->escStart = block;
    ds->escEnd = block + capacity;
    ds->escHeap = 1;
    return true;
}

// Room for `more` code points after `*out`, growing the scratch buffer (and
// moving `*out` with it) when needed.
template <typename Input>
inline bool reserve_scratch(Decoder<Input>* ds, uint32_t** out, Py_ssize_t more) noexcept {
    if (ds->escEnd - *out >= more) return true;
    const Py_ssize_t used = *out - ds->escStart;
    if (!grow_scratch(ds, used, used + more)) return false;
    *out = ds->escStart + used;
    return true;
}

inline int hex_value(uint32_t h) noexcept {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
}

template <typename Unit>
inline void narrow_copy(Unit* to, const uint32_t* from, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 0; i < count; ++i) to[i] = static_cast<Unit>(from[i]);
}

// A str from `count` code points.  `bits` is the OR of them all: below 0x80,
// 0x100 or 0x10000 exactly when every code point is, so it names the narrowest
// kind, which CPython requires of every str it compares.
PyObject* string_from_code_points(const uint32_t* points, Py_ssize_t count, uint32_t bits) noexcept {
    const Py_UCS4 maxchar = bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
    PyObject* text = PyUnicode_New(count, maxchar);
    if (!text) return nullptr;
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: narrow_copy(PyUnicode_1BYTE_DATA(text), points, count); break;
    case PyUnicode_2BYTE_KIND: narrow_copy(PyUnicode_2BYTE_DATA(text), points, count); break;
    default: memcpy(PyUnicode_4BYTE_DATA(text), points, size_t(count) * sizeof(uint32_t)); break;
    }
    return text;
}

// The escape sequence at `*p`: stores its code point (or completes a
// surrogate pair) and moves `*p` past it.  Room for one code point is there.
template <typename Input, typename Unit = typename Input::Unit>
inline bool decode_escape(Decoder<Input>* ds, const Unit** at, uint32_t** out, uint32_t* bits,
                          const Unit** pairPoint) noexcept {
    const Unit* p = *at;
    uint32_t v;
    switch (p[1]) {
    case '"': v = '"'; break;
    case '\\': v = '\\'; break;
    case '/': v = '/'; break;
    case 'b': v = '\b'; break;
    case 'f': v = '\f'; break;
    case 'n': v = '\n'; break;
    case 'r': v = '\r'; break;
    case 't': v = '\t'; break;
    case 'u': {
        uint32_t u = 0;
        for (int i = 2; i < 6; ++i) {
            const int digit = hex_value(p[i]);
            if (digit < 0) {
                fail(ds, p[i] == 0
                    ? kErrUnterminatedUnicodeEscape
                    : kErrBadUnicodeEscape, p + i);
                return false;
            }
            u = (u << 4) | uint32_t(digit);
        }
        if ((u & 0xFC00) == 0xDC00 && p == *pairPoint) {
            // (*out)[-1] is the high surrogate stored by the adjacent escape.
            uint32_t* high = *out - 1;
            *high = 0x10000 + ((*high - 0xD800) << 10) + (u - 0xDC00);
            *bits |= *high;
        } else {
            *(*out)++ = u;
            *bits |= u;
        }
        *at = p + 6;
        if ((u & 0xFC00) == 0xD800) *pairPoint = *at;
        return true;
    }
    case 0:
        fail(ds, kErrUnterminatedEscape, p + 1);
        return false;
    default:
        fail(ds, kErrUnrecognizedEscape, p + 1);
        return false;
    }
    *(*out)++ = v;
    *bits |= v;
    *at = p + 2;
    return true;
}

// Records why the UTF-8 sequence at `p` is invalid.  Rare path.
[[gnu::noinline]] void sequence_failed(Decoder<Utf8Input>* ds, const unsigned char* p, int length,
                                       utf8::Sequence sequence) noexcept {
    switch (sequence.error) {
    case utf8::SequenceError::BadContinuation:
        fail(ds, kErrContinuation, p + sequence.badByte);
        break;
    case utf8::SequenceError::Overlong:
        fail(ds, length == 2 ? kErrOverlong2 : length == 3 ? kErrOverlong3 : kErrOverlong4, p);
        break;
    case utf8::SequenceError::AboveMax:
    case utf8::SequenceError::None:  // not called for a valid sequence
        fail(ds, kErrAboveMax, p);
        break;
    }
}

// Stores the code point of the kLength-byte sequence at `*at` and moves past
// it; false with the error recorded when it is invalid.  Room for one code
// point is there.
template <int kLength>
inline bool take_sequence(Decoder<Utf8Input>* ds, const unsigned char** at, uint32_t** out, uint32_t* bits) noexcept {
    const unsigned char* p = *at;
    const utf8::Sequence sequence = utf8::decode_sequence<kLength>(p);
    if (sequence.error != utf8::SequenceError::None) {
        sequence_failed(ds, p, kLength, sequence);
        return false;
    }
    *(*out)++ = sequence.codePoint;
    *bits |= sequence.codePoint;
    *at = p + kLength;
    return true;
}

// A run of multi-byte characters, one little-endian word per character
// (utf8::decode_word) while four bytes lie before the end and the scratch
// has room.  Stops at anything else, malformed sequences included, which
// the table loop then decides, so that their messages stay those of the
// byte-by-byte checks.  A bytearray rewritten meanwhile is read one word
// per character, and what is stored is what was checked.
inline const unsigned char* take_sequence_run(const unsigned char* p, const unsigned char* end, uint32_t** out,
                                              const uint32_t* outEnd, uint32_t* bits) noexcept {
    uint32_t* to = *out;
    uint32_t seen = 0;
    while (end - p >= 4 && to < outEnd) {
        uint32_t cp;
        const int length = utf8::decode_word(p, &cp);
        if (length == 0) break;
        *to++ = cp;
        seen |= cp;
        p += length;
    }
    *out = to;
    *bits |= seen;
    return p;
}

// The general string path: escapes and multi-byte UTF-8.  `p` is where the
// plain scan of decode_string stopped; the bytes before it are plain ASCII.
//
// The buffer grows on demand: each loop turn checks room for what it stores.
// (Reserving for all the rest of the input instead would cost four bytes per
// remaining input byte, and would not stay sound if another thread rewrote a
// bytearray while it is parsed.)
[[gnu::noinline]] PyObject* decode_string_general(Decoder<Utf8Input>* ds, const unsigned char* first,
                                                  const unsigned char* p) noexcept {
    uint32_t* out = ds->escStart;
    uint32_t bits = 0;  // OR of the stored code points

    // Position just after the latest \u escape holding a high surrogate; a
    // low-surrogate escape starting exactly there completes the pair.
    const unsigned char* pairPoint = nullptr;

    // A run of plain bytes (first the one before p) is widened in one go.
    const unsigned char* run = first;
    for (;;) {
        if (p > run) {
            if (!reserve_scratch(ds, &out, p - run)) return nullptr;
            // The scan saw ASCII here, but a bytearray may have changed since:
            // what is stored counts, so it goes into `bits` as well.
            uint32_t runBits = 0;
            for (; run < p; ++run) {
                const uint32_t c = *run;
                *out++ = c;
                runBits |= c;
            }
            bits |= runBits;
        }
        if (!reserve_scratch(ds, &out, 1)) return nullptr;

        // No bounds test on reads: each byte of a sequence is checked before
        // the next is read, and the NUL after the input fails every check.
        const unsigned char b = *p;
        switch (g_decoderLookup[b]) {
        case CLASS_PLAIN:
            run = p;
            p = scan_plain(p + 1, ds->end);
            continue;
        case CLASS_LEAD2:
        case CLASS_LEAD3:  // encoded surrogates are kept as they are
        case CLASS_LEAD4: {
            const unsigned char* const next = take_sequence_run(p, ds->end, &out, ds->escEnd, &bits);
            if (next != p) {
                p = next;
                break;
            }
            const bool taken = b < 0xE0   ? take_sequence<2>(ds, &p, &out, &bits)
                               : b < 0xF0 ? take_sequence<3>(ds, &p, &out, &bits)
                                          : take_sequence<4>(ds, &p, &out, &bits);
            if (!taken) return nullptr;
            break;
        }
        case CLASS_ESCAPE:
            if (!decode_escape(ds, &p, &out, &bits, &pairPoint)) return nullptr;
            break;
        case CLASS_QUOTE:
            ds->start = p + 1;
            return string_from_code_points(ds->escStart, out - ds->escStart, bits);
        case CLASS_END:
            return fail(ds, kErrUnmatchedQuote, p);
        case CLASS_NO_SEQUENCE:
            return fail(ds, kErrSequenceLength, p);
        case CLASS_CONTINUATION:
            return fail(ds, kErrStrayContinuation, p);
        default:  // CLASS_ABOVE_MAX
            return fail(ds, kErrAboveMax, p);
        }
        run = p;
    }
}

inline bool all_ascii(const unsigned char* p, Py_ssize_t length) noexcept {
    unsigned char seen = 0;
    for (Py_ssize_t i = 0; i < length; ++i) seen |= p[i];
    return seen < 0x80;
}

// A str from bytes that the plain scan found to be ASCII.  A bytearray may
// have been rewritten by another thread since that scan, and a str flagged
// ASCII must hold nothing else: so for one, the private copy is checked, and
// null with `*changed` set sends the caller to the general path, which reads
// each byte once.
inline PyObject* new_ascii_string(bool inputMutable, const unsigned char* first, Py_ssize_t length,
                                  bool* changed) noexcept {
    PyObject* text = PyUnicode_New(length, 127);
    if (!text) return nullptr;
    Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
    memcpy(data, first, size_t(length));
    if (inputMutable && !all_ascii(data, length)) {
        Py_DECREF(text);
        *changed = true;
        return nullptr;
    }
    return text;
}

inline size_t key_slot(const unsigned char* p, Py_ssize_t length) noexcept {
    // Collisions only cost a miss, so the first and last eight bytes will do.
    uint64_t head = 0, tail = 0;
    if (length >= 8) {
        memcpy(&head, p, 8);
        memcpy(&tail, p + length - 8, 8);
    } else {
        memcpy(&head, p, size_t(length));
    }
    const uint64_t mixed = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ uint64_t(length);
    return size_t(mixed >> 32) & (kKeyCacheSlots - 1);
}

// Whether the `length` bytes at `a` and `b` are the same, for a length of
// one to two words: the first and the last word of each, overlapping when
// shorter than two, lie within both texts.
template <typename Word>
inline bool same_ends(const unsigned char* a, const unsigned char* b, Py_ssize_t length) noexcept {
    Word a0, a1, b0, b1;
    memcpy(&a0, a, sizeof(Word));
    memcpy(&b0, b, sizeof(Word));
    memcpy(&a1, a + length - sizeof(Word), sizeof(Word));
    memcpy(&b1, b + length - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether the `length` bytes at `a` and `b` are the same.  Keys are short:
// up to 16 bytes, word compares do it without a call.
inline bool same_bytes(const unsigned char* a, const unsigned char* b, Py_ssize_t length) noexcept {
    if (length >= 8 && length <= 16) return same_ends<uint64_t>(a, b, length);
    if (length >= 4 && length < 8) return same_ends<uint32_t>(a, b, length);
    if (length < 4) {
        for (Py_ssize_t i = 0; i < length; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return memcmp(a, b, size_t(length)) == 0;
}

// Whether `key` holds the `length` bytes at `first`.
inline bool is_key(PyObject* key, const unsigned char* first, Py_ssize_t length) noexcept {
    return PyUnicode_GET_LENGTH(key) == length && same_bytes(PyUnicode_1BYTE_DATA(key), first, length);
}

// Offers a new key to the empty shared slot `shared`, which takes a
// reference when it is still empty.  On the free-threaded build the key is
// interned first (`*key` may become another str of the same text).
[[gnu::noinline]] inline void share_key(PyObject** shared, PyObject** key) noexcept {
#ifdef Py_GIL_DISABLED
    PyUnicode_InternInPlace(key);
#endif
    PyObject* expected = nullptr;
    Py_INCREF(*key);
    if (!__atomic_compare_exchange_n(shared, &expected, *key, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        Py_DECREF(*key);  // another thread filled it first
}

// The slots of the set of `index` past its first, which holds another
// key: the key of the `length` bytes at `first` when one of them holds it
// (a new reference); else null, with *emptySlot the first empty one, or
// null when every slot is filled.
[[gnu::noinline]] inline PyObject* shared_key_past_first(PyObject** table, size_t index, const unsigned char* first,
                                                         Py_ssize_t length, PyObject*** emptySlot) noexcept {
    for (size_t way = 1; way < kSharedKeyWays; ++way) {
        PyObject** const slot = &table[index ^ way];
        PyObject* const known = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!known) {
            *emptySlot = slot;
            return nullptr;
        }
        if (is_key(known, first, length)) return Py_NewRef(known);
    }
    *emptySlot = nullptr;
    return nullptr;
}

// An object key of plain ASCII bytes: the str that an earlier call made
// for it, or one shared with its earlier occurrences in this document.
// Both caches hold their own reference to each key they keep.
template <typename Input>
PyObject* cached_ascii_key(Decoder<Input>* ds, const unsigned char* first, Py_ssize_t length,
                           bool* changed) noexcept {
    static_assert(kSharedKeySlots == kKeyCacheSlots, "one slot index for both tables");
    const size_t index = key_slot(first, length);
    // A match hands out a str that is sound whatever the input holds now.
    // Set-associative: a key whose slot other keys filled first goes into
    // the next free one of its set (index ^ 1, ^ 2, ^ 3), so that the few
    // keys of a document's hundred that meet in one slot are shared all the
    // same.  A key sits past its slot only when the slots before it were
    // filled first, and a filled slot stays so: an empty one ends the
    // search, and is where the new key goes.
    // The first slot, where most keys are, is tested here; the rest of the
    // set out of line.
    PyObject** emptySlot = &ds->sharedKeys[index];
    PyObject* const known = __atomic_load_n(emptySlot, __ATOMIC_ACQUIRE);
    if (known) {
        if (is_key(known, first, length)) return Py_NewRef(known);
        if (PyObject* const found = shared_key_past_first(ds->sharedKeys, index, first, length, &emptySlot))
            return found;
    }
    uint64_t* const filledWord = &ds->keyCacheFilled[index / 64];
    const uint64_t filledBit = uint64_t(1) << (index % 64);
    if ((*filledWord & filledBit) && is_key(ds->keyCache[index], first, length))
        return Py_NewRef(ds->keyCache[index]);
    PyObject* key = new_ascii_string(ds->inputMutable, first, length, changed);
    if (!key) return nullptr;
    if (emptySlot) {
        share_key(emptySlot, &key);
        return key;
    }
    // Every slot of the set holds another key: this call keeps this one.
    // The call's cache is made at its first such key (most calls meet none).
    if (!ds->keyCache) {
        // Not cleared: a slot is read only once its bit in keyCacheFilled is set.
        ds->keyCache = PyMem_New(PyObject*, kKeyCacheSlots);
        if (!ds->keyCache) return key;  // only slower: the key goes uncached
    }
    PyObject** const slot = &ds->keyCache[index];
    if (*filledWord & filledBit) Py_DECREF(*slot);
    *slot = Py_NewRef(key);
    *filledWord |= filledBit;
    return key;
}

// String at the opening quotation mark.  Strings of plain ASCII bytes, the
// common case, become a str with one copy (object keys through the key
// cache); anything else takes the general path, which gives the same result
// for them.
template <bool kIsKey>
PyObject* decode_utf8_string(Decoder<Utf8Input>* ds) noexcept {
    const unsigned char* const first = ds->start + 1;
    ds->start = first;

    const unsigned char* p = scan_plain(first, ds->end);
    if (*p != '"') return decode_string_general(ds, first, p);

    const Py_ssize_t length = p - first;
    bool changed = false;
    PyObject* text = kIsKey && length <= kKeyCacheMaxLength ? cached_ascii_key(ds, first, length, &changed)
                                                            : new_ascii_string(ds->inputMutable, first, length, &changed);
    if (changed) return decode_string_general(ds, first, first);
    ds->start = p + 1;
    return text;
}

// A string with escapes, read from a str's storage: plain runs and escapes
// go through the scratch buffer, as in the UTF-8 path.  `p` is where the
// plain scan of decode_unit_string stopped.
template <typename Input, typename Unit = typename Input::Unit>
[[gnu::noinline]] PyObject* decode_unit_string_general(Decoder<Input>* ds, const Unit* first,
                                                       const Unit* p) noexcept {
    uint32_t* out = ds->escStart;
    uint32_t bits = 0;
    const Unit* pairPoint = nullptr;  // as in decode_string_general
    const Unit* run = first;
    for (;;) {
        // [run, p) is plain.
        if (!reserve_scratch(ds, &out, p - run + 1)) return nullptr;
        uint32_t runBits = 0;
        for (; run < p; ++run) {
            const uint32_t c = *run;
            *out++ = c;
            runBits |= c;
        }
        bits |= runBits;
        if (*p == '"') {
            ds->start = p + 1;
            return string_from_code_points(ds->escStart, out - ds->escStart, bits);
        }
        if (*p != '\\') return fail(ds, kErrUnmatchedQuote, p);  // the NUL
        if (!decode_escape(ds, &p, &out, &bits, &pairPoint)) return nullptr;
        run = p;
        p = scan_plain_units(p, ds->end);
    }
}

// An object key without escapes from a str's storage: when it is short and
// ASCII, the key cache's str (the key cache hashes bytes, so the units are
// narrowed first).  Out of line: the narrowed copy stays out of the frame of
// every nesting level.
template <typename Input, typename Unit = typename Input::Unit>
[[gnu::noinline]] PyObject* unit_key(Decoder<Input>* ds, const Unit* first, Py_ssize_t length) noexcept {
    unsigned char narrow[kKeyCacheMaxLength];
    Unit seen = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        seen |= first[i];
        narrow[i] = static_cast<unsigned char>(first[i]);
    }
    if (seen >= 0x80) return PyUnicode_FromKindAndData(Input::kKind, first, length);
    bool changed = false;  // a str never changes
    return cached_ascii_key(ds, narrow, length, &changed);
}

// A string at its opening quotation mark, read from a str's storage.  One
// without escapes is a slice of the input: the interpreter makes it a str of
// the narrowest kind in one pass.
template <bool kIsKey, typename Input>
PyObject* decode_unit_string(Decoder<Input>* ds) noexcept {
    const auto* const first = ds->start + 1;
    ds->start = first;

    const auto* p = scan_plain_units(first, ds->end);
    if (*p != '"') return decode_unit_string_general(ds, first, p);

    const Py_ssize_t length = p - first;
    PyObject* text = kIsKey && length <= kKeyCacheMaxLength ? unit_key(ds, first, length)
                                                            : PyUnicode_FromKindAndData(Input::kKind, first, length);
    if (!text) return nullptr;
    ds->start = p + 1;
    return text;
}

template <bool kIsKey, typename Input>
inline PyObject* decode_string(Decoder<Input>* ds) noexcept {
    ds->lastWasString = true;  // read only after a success
    const auto* const open = ds->start;
    PyObject* text;
    if constexpr (Input::kUtf8) text = decode_utf8_string<kIsKey>(ds);
    else text = decode_unit_string<kIsKey>(ds);
    if (ds->strict) [[unlikely]] return strict_string(ds, open, text);
    return text;
}

}  // namespace
