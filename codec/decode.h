// Private to the decoder: the per-call state record that the parser works
// on, its limits and its messages.  decode.cpp holds the parser (with
// decode_scan.h, decode_string.h and decode_number.h, the stages it
// includes), decode_entry.cpp the input, the errors and loads()/load().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "codec/codec.h"

// ---- limits ------------------------------------------------------------------

// Arrays and objects nested in one another.  The encoder writes a root and
// 1024 levels below it, that is up to 1025 containers when the innermost is
// empty; everything it writes must read back.
inline constexpr uint32_t kMaxDepth = 1025;
// Number texts longer than this are condensed before they reach the converter.
inline constexpr Py_ssize_t kLongNumberText = 1024;
inline constexpr Py_ssize_t kInlineScratchSlots = 256;
inline constexpr size_t kKeyCacheSlots = 512;  // a power of two
static_assert(kKeyCacheSlots % 64 == 0, "the filled-slot bitmap has whole words");
inline constexpr Py_ssize_t kKeyCacheMaxLength = 64;

// ---- input -------------------------------------------------------------------

// How the parser reads its input, one unit at a time.  Utf8Input: UTF-8
// bytes (bytes, bytearray, and a compact ASCII str, whose storage is its
// UTF-8 already).  StrInput: any other str, read straight from its storage,
// one code point per 1-, 2- or 4-byte unit, so that it is never encoded to
// UTF-8 first.  JSON's own characters are ASCII and compare alike in every
// width.
struct Utf8Input {
    using Unit = unsigned char;
    static constexpr bool kUtf8 = true;
};

template <typename UnitType>
struct StrInput {
    using Unit = UnitType;
    static constexpr bool kUtf8 = false;
    static constexpr int kKind = sizeof(UnitType);  // PyUnicode_1BYTE_KIND and so on
};

static_assert(StrInput<Py_UCS1>::kKind == PyUnicode_1BYTE_KIND && StrInput<Py_UCS2>::kKind == PyUnicode_2BYTE_KIND &&
                  StrInput<Py_UCS4>::kKind == PyUnicode_4BYTE_KIND,
              "a str's kind is the width of its units");

// ---- the state record ----------------------------------------------------------

template <typename Input>
struct Decoder {
    using Unit = typename Input::Unit;

    // Cursor and end of the input.  The unit at `end` is always a NUL that is
    // not part of the input; every scan stops on it, so the parser needs no
    // bounds tests while it reads.
    const Unit* start;
    const Unit* end;
    // Scratch buffer for the code points of a string being decoded: the
    // 256-slot region in the entry function's frame, or a heap block once a
    // longer string needed one (escHeap set; released by DecoderResources).
    uint32_t* escStart;
    uint32_t* escEnd;
    uint8_t escHeap;
    // The members of the arrays being parsed, innermost last, each an owned
    // reference.  An array's list is made at its closing bracket, at its
    // exact size, and takes its members over.  A heap block once any array
    // had a member; released by DecoderResources.
    PyObject** values;
    Py_ssize_t valueCount;
    Py_ssize_t valueCapacity;
    // Whether the value decoded last was a string: the object parser reads
    // it right after a key.  Strings set it, arrays, numbers and literals
    // clear it, and so does each object before its key (an object's own end
    // leaves it as its last member left it).
    bool lastWasString;
    uint32_t objDepth;
    // The recorded parse error: a static message, null while there is none,
    // and the first unit that cannot continue a valid document.
    const char* errorStr;
    const Unit* errorAt;
    // Short ASCII object keys seen so far in this call whose slot of the
    // module's table holds another key, by a hash of their bytes, so a key
    // repeated across objects is one str, hashed once.  A heap block of
    // kKeyCacheSlots slots, made at the first such key; each filled slot is
    // an owned reference.  Released by DecoderResources.
    PyObject** keyCache;
    // The module's keys kept across calls (see module_state).
    PyObject** sharedKeys;
    // Which slots of keyCache hold a key: one bit per slot, so that the
    // block needs no clearing when it is made and only its filled slots are
    // visited when it is released (most documents fill few of them).
    uint64_t keyCacheFilled[kKeyCacheSlots / 64];
    // Set for a bytearray, whose bytes another thread may rewrite while they
    // are parsed (bytes and str are immutable).
    bool inputMutable;
    // Lowest stack address that a nested array or object may start at (see
    // codec/nesting.h); 0 when unknown.
    uintptr_t stackFloor;
    // Set when an array or object was used as an object key.  The parse goes
    // on to the end; the entry function then raises the key error.
    bool keyNotString;
    const Unit* keyNotStringAt;  // the first such key
    // loads(strict=True): only what RFC 8259 allows.  Tested where the
    // default's own grammar is wider, off the common path (see
    // decode_strict.h).
    bool strict;
};

// Releases what a parse acquired beyond the entry function's frame, on
// every way out of it: the scratch buffer once it moved to the heap, the
// value stack (every array has released its members or handed them to its
// list by then) and the key cache with the strs it holds.
template <typename Input>
struct DecoderResources {
    Decoder<Input>* ds;

    explicit DecoderResources(Decoder<Input>* d) noexcept : ds(d) {}
    DecoderResources(const DecoderResources&) = delete;
    DecoderResources& operator=(const DecoderResources&) = delete;
    ~DecoderResources() {
        if (ds->escHeap) PyObject_Free(ds->escStart);
        if (ds->values) PyMem_Free(ds->values);
        // A str's deallocation runs no user code.  Most calls make no cache
        // of their own: the bitmap is not even read then.
        if (!ds->keyCache) return;
        for (size_t word = 0; word < kKeyCacheSlots / 64; ++word) {
            for (uint64_t bits = ds->keyCacheFilled[word]; bits; bits &= bits - 1)
                Py_DECREF(ds->keyCache[word * 64 + size_t(__builtin_ctzll(bits))]);
        }
        PyMem_Free(ds->keyCache);
    }
};

// ---- messages ------------------------------------------------------------------

// The texts of JSONDecodeError, one per way a document can be malformed.
inline constexpr char kErrExpectedValue[] = "Expected object or value";
inline constexpr char kErrTrailingData[] = "Trailing data";
inline constexpr char kErrDepth[] = "Reached object decoding depth limit";
inline constexpr char kErrTrue[] = "Unexpected character found when decoding 'true'";
inline constexpr char kErrFalse[] = "Unexpected character found when decoding 'false'";
inline constexpr char kErrNull[] = "Unexpected character found when decoding 'null'";
inline constexpr char kErrNaN[] = "Unexpected character found when decoding 'NaN'";
inline constexpr char kErrInfinity[] = "Unexpected character found when decoding 'Infinity'";
inline constexpr char kErrNegInfinity[] = "Unexpected character found when decoding '-Infinity'";
inline constexpr char kErrNumberWithoutDigit[] = "Unexpected character found when decoding 'number'";
inline constexpr char kErrArrayAfterComma[] = "Unexpected character found when decoding array value (1)";
inline constexpr char kErrArraySeparator[] = "Unexpected character found when decoding array value (2)";
inline constexpr char kErrObjectSeparator[] = "Unexpected character in found when decoding object value";
inline constexpr char kErrKeyNotString[] = "Key name of object must be 'string' when decoding 'object'";
inline constexpr char kErrNoColon[] = "No ':' found when decoding object value";
inline constexpr char kErrKeyNotStored[] = "Invalid JSON: object keys must be strings";
inline constexpr char kErrUnmatchedQuote[] = "Unmatched '\"' when decoding 'string'";
inline constexpr char kErrUnterminatedEscape[] = "Unterminated escape sequence when decoding 'string'";
inline constexpr char kErrUnrecognizedEscape[] = "Unrecognized escape sequence when decoding 'string'";
inline constexpr char kErrUnterminatedUnicodeEscape[] = "Unterminated unicode escape sequence when decoding 'string'";
inline constexpr char kErrBadUnicodeEscape[] = "Unexpected character in unicode escape sequence when decoding 'string'";
inline constexpr char kErrContinuation[] = "Invalid UTF-8 continuation byte when decoding 'string'";
inline constexpr char kErrOverlong2[] = "Overlong 2-byte UTF-8 sequence detected when decoding 'string'";
inline constexpr char kErrOverlong3[] = "Overlong 3-byte UTF-8 sequence detected when decoding 'string'";
inline constexpr char kErrOverlong4[] = "Overlong 4-byte UTF-8 sequence detected when decoding 'string'";
inline constexpr char kErrAboveMax[] = "Code point > U+10FFFF encountered whilst decoding 'string'";
inline constexpr char kErrSequenceLength[] = "Invalid UTF-8 sequence length when decoding 'string'";
inline constexpr char kErrStrayContinuation[] = "Found UTF-8 continuation byte without corresponding start byte when decoding 'string'";

inline constexpr char kErrArbitraryBytes[] =
    "Arbitrary bytes-like objects are no longer supported. Use either string, bytes, or bytearray.";
inline constexpr char kErrExpectedInput[] = "Expected string, bytes, or bytearray";
// What strict=True refuses beyond the default grammar.
inline constexpr char kErrStrictLeadingZero[] = "Leading zero in a number (not allowed with strict=True)";
inline constexpr char kErrStrictIntegerDigit[] = "Expected a digit before the decimal point (strict=True)";
inline constexpr char kErrStrictFractionDigit[] = "Expected a digit after the decimal point (strict=True)";
inline constexpr char kErrStrictExponentDigit[] = "Expected a digit in the exponent (strict=True)";
inline constexpr char kErrStrictNonFinite[] = "NaN and Infinity are not JSON (not allowed with strict=True)";
inline constexpr char kErrStrictControl[] =
    "Unescaped control character in a string (not allowed with strict=True)";
inline constexpr char kErrStrictSurrogate[] =
    "UTF-8 encoded surrogate in a string (not allowed with strict=True)";
inline constexpr char kErrStrictByteOrderMark[] = "Byte-order mark before the document (not allowed with strict=True)";
// Completes the RecursionError message of the nesting bound.
inline constexpr char kNestingContext[] = " while decoding a JSON document";

// ---- error recording ---------------------------------------------------------

// Records the first parse error and where it is: the first unit that cannot
// continue a valid document (the end of the input when it ends too soon).
// Yields null, so a failing branch can `return fail(ds, "...", p)`.
// Messages are static texts, never allocated.
template <typename Input>
inline PyObject* fail(Decoder<Input>* ds, const char* message, const typename Input::Unit* at) noexcept {
    ds->errorStr = message;
    ds->errorAt = at;
    return nullptr;
}


// ---- the parser ------------------------------------------------------------------

// Parses one value at `start` (after optional whitespace).  New reference,
// or null with errorStr recorded or a Python exception pending.
template <typename Input>
PyObject* decode_any(Decoder<Input>* ds) noexcept;
