// Private to the encoder: the per-call `Encoder` state record and the
// functions its files share.  codec/encode.cpp walks and writes values,
// codec/encode_entry.cpp holds dumps() and dump(), codec/output_buffer.h the
// buffer they write into.
//
// One way to fail: every writer returns true when it went on, and false
// when it failed, its caller then stopping and returning false in turn.
// A failure either leaves a Python exception pending (a call into the
// interpreter or user code failed) or records a static message in
// Encoder.errorMsg; the entry function raises the pending exception, or
// else the message as OverflowError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "codec/codec.h"
#include "codec/escape.h"
#include "codec/key_cache.h"
#include "codec/output_buffer.h"
#include "codec/owned_ref.h"
#include "codec/sorted_shapes.h"

#if PY_VERSION_HEX < 0x030D0000
#error "quelt's encoder needs CPython 3.13 or newer (critical sections)"
#endif

// Completes the RecursionError raised when the stack runs short.
inline constexpr char kNestingContext[] = " while encoding a JSON document";

// The message of a failure that left neither an exception nor a message
// of its own.
inline constexpr char kErrInvalidType[] = "Invalid type";

// Deepest level a value may sit at: the root is at level 0.
inline constexpr int32_t kRecursionMax = 1024;

// One per dumps() call, in that call's frame, made by `Encoder enc;`: every
// field starts as its initialiser says (zero), and the output buffer sets
// itself up without clearing its region (value-initialisation, `Encoder
// enc{}`, would zero the whole record, region included, on every call).
// What it owns (the buffer's memory, the key cache) is released by its
// members' destructors, whichever way the call leaves.  The entry function
// keeps the root, `default` and the separators alive for the whole call,
// and the module (with its state) outlives the call.
struct Encoder {
    EscapeOptions escape{};        // ensure_ascii, encode_html_chars, escape_forward_slashes
    uint8_t runStops = 0;          // run_stops(escape), set with it: read for every short string
    uint8_t sortKeys = 0;          // 1: dictionaries walked in key order
    uint8_t rejectBytes = 0;       // 1: bytes values are not written as strings
    uint8_t allowNan = 0;          // 1: NaN and infinities as NaN, Infinity
    int64_t indent = 0;            // spaces per level; <= 0 means one line
    int64_t itemSeparatorLength = 0;
    const char* itemSeparator = nullptr;  // used with its length, never as a C string
    int64_t keySeparatorLength = 0;
    const char* keySeparator = nullptr;
    // The separators' first kSeparatorHead bytes, zero-padded: a separator
    // that fits is stored as one word (see OutputBuffer::append_separator).
    char itemSeparatorHead[kSeparatorHead] = {};
    char keySeparatorHead[kSeparatorHead] = {};
    // Room each member of a container reserves before its indentation: the
    // item separator as it is stored, and a line break.
    size_t memberRoom = 0;
    PyObject* defaultFn = nullptr;    // null when absent or None
    PyObject* decimalType = nullptr;  // decimal.Decimal; null when `decimal` could not be imported
    // Lowest stack address a nested container may start at (see
    // codec/nesting.h); 0 when unknown.
    uintptr_t stackFloor = 0;
    // The message of a failure that left no Python exception (static text),
    // null while there is none.
    const char* errorMsg = nullptr;
    int32_t level = 0;             // nesting depth of the value being encoded
    SharedKeyText** sharedKeyTexts = nullptr;  // the module's table (see module_state)
    KeyCache keyCache;
    SortedShapes sortedShapes;     // sort_keys: the key order of dictionaries sorted before
    SnapshotStack snapshots;       // sort_keys: room for the dictionaries being sorted
    OutputBuffer out;              // last: its region is the bulk of the record
};

// Writes one value; false when it failed (see above).  `obj` is borrowed:
// the caller holds a strong reference for the whole call.
bool encode(PyObject* obj, Encoder* enc) noexcept;

// The UTF-8 bytes of a str, lone surrogates in their three-byte form,
// followed by a NUL.  A compact ASCII str is read in place (it is immutable
// and the caller keeps it alive); otherwise the bytes are made into
// `*holder`.  Null with an exception set on failure.
const char* str_utf8(PyObject* str, Py_ssize_t* length, OwnedRef* holder) noexcept;
