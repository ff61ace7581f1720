// The object encoder: writes one value and, through the walk of its kind,
// everything inside it.  The common exact types go straight to their
// writers; everything else goes, out of line, through the full
// classification order.  A call keeps all of its state in its own frame.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "codec/codec.h"
#include "codec/encode.h"
#include "codec/cpython_internals.h"
#include "codec/nesting.h"
#include "codec/output_buffer.h"
#include "codec/owned_ref.h"
#include "numconv/integers.h"

namespace {

constexpr char kErrRecursion[] = "Maximum recursion level reached";
constexpr char kErrDefaultBudget[] = "maximum recursion depth exceeded";
constexpr char kErrInvalidDouble[] = "Invalid value when encoding double";
// Times `default` may be called for one value before it is given up.
constexpr int kDefaultCallBudget = 3;

// Records `message` as the failure's text and returns false, for `return
// fail(...)`.  A Python exception, when pending, is what the caller raises.
[[gnu::cold]] bool fail(Encoder* enc, const char* message) noexcept {
    enc->errorMsg = message;
    return false;
}

// Room for `needed` more bytes; false with the failure recorded when the
// buffer cannot grow.
inline bool reserve(Encoder* enc, size_t needed) noexcept {
    return enc->out.reserve(needed) || fail(enc, kErrNoMemory);
}

// Room for `length` units through an escaper and `extra` more bytes.
inline bool reserve_escaped(Encoder* enc, size_t length, size_t extra) noexcept {
    return enc->out.reserve_escaped(length, extra) || fail(enc, kErrNoMemory);
}

// ---- text ----------------------------------------------------------------------

// Quote, escaped text, quote; `extra` more bytes of room are reserved for the
// caller.  `text` must be followed by a NUL, which ends the escapers' scans.
// Without ensure_ascii its bytes are copied as they are: the caller notes
// them when they may not be ASCII.
inline bool write_escaped_text(Encoder* enc, const char* text, Py_ssize_t length, size_t extra) noexcept {
    if (!reserve_escaped(enc, static_cast<size_t>(length), 2 + extra)) return false;
    OutputBuffer& out = enc->out;
    // Through a local pointer: the byte stores could otherwise alias the
    // buffer's own fields and make the compiler reload them.
    char* const to = out.offset;
    to[0] = '"';
    if (copy_short_plain(text, static_cast<size_t>(length), to + 1, enc->runStops)) {
        to[1 + length] = '"';
        out.offset = to + 2 + length;
        return true;
    }
    out.offset = to + 1;
    if (enc->escape.ensureAscii) {
        const char* error = nullptr;
        char* const written = Buffer_EscapeStringValidated(enc->escape, text, text + length, out.offset, &error,
                                                           &out.nonAscii);
        if (!written) return fail(enc, error);
        out.offset = written;
    } else {
        out.offset = Buffer_EscapeStringUnvalidated(enc->escape, text, text + length, out.offset);
    }
    out.append('"');
    return true;
}

// Code units escaped per reservation when a str is written from its
// storage: the room reserved for them (up to 12 bytes a unit) is bounded
// whatever the str's length, and stays within the spare room that the
// output buffer keeps for an output of the last one's length (see
// OutputBuffer::grow), so that a long string's last piece does not double
// the buffer only for finish() to shrink it again.
constexpr size_t kEscapePiece = 4096;

// Without ensure_ascii, a str that is not ASCII: its contents escaped in its
// own code units, as wide runs of the buffer between quotes written as
// bytes.  The result str is assembled from them at the end (see
// OutputBuffer::finish), so non-ASCII text is never turned into UTF-8 and back.
template <typename Unit>
bool write_str_in_kind(const Unit* units, size_t count, Encoder* enc) noexcept {
    if (!reserve(enc, 1)) return false;
    OutputBuffer& out = enc->out;
    out.append('"');
    for (size_t done = 0; done < count;) {
        const size_t piece = std::min(count - done, kEscapePiece);
        // The closing quote's byte with the last piece.
        if (!reserve_escaped(enc, piece * sizeof(Unit), 1 + kEscapeWordSlack)) return false;
        char* const first = out.offset;
        out.offset = escape_in_kind(enc->escape, units + done, piece, first);
        if (!out.note_wide_run(first, sizeof(Unit))) return fail(enc, kErrNoMemory);
        done += piece;
    }
    out.append('"');
    return true;
}

// A str's code points between quotes, escaped from its storage a piece at
// a time: the room reserved for the escapes is bounded whatever the str's
// length, so that a long string does not take a block several times its
// output's size, only to give most of it back.
template <typename Unit>
bool write_code_points(const Unit* units, size_t count, Encoder* enc) noexcept {
    // Two escapes for a code point above U+FFFF under ensure_ascii.
    const size_t slotsPerUnit = sizeof(Unit) == 4 && enc->escape.ensureAscii ? 2 : 1;
    if (!reserve(enc, 2)) return false;
    OutputBuffer& out = enc->out;
    out.append('"');
    for (size_t done = 0; done < count;) {
        const size_t piece = std::min(count - done, kEscapePiece);
        // The closing quote's byte with each piece.
        if (!reserve_escaped(enc, piece * slotsPerUnit, 1 + kEscapeWordSlack)) return false;
        out.offset = escape_code_points(enc->escape, units + done, piece, out.offset);
        done += piece;
    }
    out.append('"');
    return true;
}

// A str that is not compact ASCII, escaped straight from its storage,
// without making its UTF-8 form first.
[[gnu::noinline]] bool write_str_from_storage(PyObject* str, Encoder* enc) noexcept {
    const Py_ssize_t count = PyUnicode_GET_LENGTH(str);
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    const size_t n = static_cast<size_t>(count);
    if (!enc->escape.ensureAscii && !PyUnicode_IS_ASCII(str)) {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: return write_str_in_kind(static_cast<const Py_UCS1*>(data), n, enc);
        case PyUnicode_2BYTE_KIND: return write_str_in_kind(static_cast<const Py_UCS2*>(data), n, enc);
        default: return write_str_in_kind(static_cast<const Py_UCS4*>(data), n, enc);
        }
    }
    switch (kind) {
    case PyUnicode_1BYTE_KIND: return write_code_points(static_cast<const Py_UCS1*>(data), n, enc);
    case PyUnicode_2BYTE_KIND: return write_code_points(static_cast<const Py_UCS2*>(data), n, enc);
    default: return write_code_points(static_cast<const Py_UCS4*>(data), n, enc);
    }
}

// A str or str subclass.  A compact ASCII str's buffer is its UTF-8 form,
// with a NUL after it, which the byte escapers take at once; a long one
// goes a piece at a time, from its storage.
inline bool write_str(PyObject* str, Encoder* enc) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(str) && PyUnicode_GET_LENGTH(str) <= Py_ssize_t(kEscapePiece))
        return write_escaped_text(enc, static_cast<const char*>(PyUnicode_DATA(str)), PyUnicode_GET_LENGTH(str), 0);
    return write_str_from_storage(str, enc);
}

// Bytes (reject_bytes off) are taken as they are, as if they were UTF-8.
[[gnu::noinline]] bool write_bytes(PyObject* bytes, Encoder* enc) noexcept {
    if (!enc->escape.ensureAscii)
        enc->out.note_raw_bytes(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    return write_escaped_text(enc, PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), 0);
}

// JSON text inserted verbatim: a __json__() result (str or bytes) or the
// decimal digits of a big integer.
[[gnu::noinline]] bool write_raw(PyObject* text, Encoder* enc) noexcept {
    OwnedRef holder;
    Py_ssize_t length = 0;
    const char* bytes;
    if (PyUnicode_Check(text)) {
        bytes = str_utf8(text, &length, &holder);
        if (!bytes) return false;  // the encoding's exception is pending
    } else {
        bytes = PyBytes_AS_STRING(text);
        length = PyBytes_GET_SIZE(text);
    }
    if (!reserve(enc, static_cast<size_t>(length))) return false;
    // A compact ASCII str (big integers' digits among them) is ASCII.
    if (!PyUnicode_Check(text) || holder) enc->out.note_raw_bytes(bytes, static_cast<size_t>(length));
    enc->out.append(bytes, static_cast<size_t>(length));
    return true;
}

inline bool write_literal(Encoder* enc, const char* literal, size_t length) noexcept {
    if (!reserve(enc, kValueReserve)) return false;
    enc->out.append(literal, length);
    return true;
}

// ---- numbers -------------------------------------------------------------------

inline bool write_double(Encoder* enc, double value) noexcept {
    if (!reserve(enc, kValueReserve)) return false;
    return enc->out.append_double(value, enc->allowNan) || fail(enc, kErrInvalidDouble);
}

// A float subclass or a Decimal: its value as a double (a Decimal's
// __float__ may raise).
[[gnu::noinline]] bool write_float_object(PyObject* obj, Encoder* enc) noexcept {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    return write_double(enc, value);
}

// Integers of up to kWideLimbs 64-bit limbs are written from their limbs
// (numconv, 19 digits per pass).  2048 bits are at most 617 digits: below
// any limit the interpreter's own conversion can be set to (640 at least),
// which wider ones still go through.
constexpr size_t kWideLimbs = 32;

// The magnitude of `obj` into `limbs` and its sign: the limb count, 0 when
// it needs more than kWideLimbs, or -1 with an exception set.
#if defined(QUELT_HAVE_LONG_DIGITS)
// On 3.13 the limbs are packed straight from the int's own digits.
Py_ssize_t read_limbs(PyObject* obj, uint64_t* limbs, bool* negative) noexcept {
    size_t digitCount;
    const digit* const digits = cpython::long_digits(obj, &digitCount, negative);
    if (digitCount > kWideLimbs * 64 / PyLong_SHIFT) return 0;
    return static_cast<Py_ssize_t>(numconv::limbs_from_digits<PyLong_SHIFT>(digits, digitCount, limbs));
}
#else
Py_ssize_t read_limbs(PyObject* obj, uint64_t* limbs, bool* negative) noexcept {
    constexpr int kFlags = Py_ASNATIVEBYTES_LITTLE_ENDIAN;
    // The size first, so that only the limbs needed are filled.
    const Py_ssize_t needed = PyLong_AsNativeBytes(obj, nullptr, 0, kFlags);
    if (needed < 0) return -1;
    if (size_t(needed) > kWideLimbs * sizeof limbs[0]) return 0;
    const size_t count = (size_t(needed) + 7) / 8;
    if (PyLong_AsNativeBytes(obj, limbs, Py_ssize_t(count * 8), kFlags) < 0) return -1;
    *negative = limbs[count - 1] >> 63;
    if (*negative) numconv::negate_limbs(limbs, count);
    return static_cast<Py_ssize_t>(count);
}
#endif

// The decimal text of an int held in `count` limbs.
bool write_limbs(Encoder* enc, uint64_t* limbs, size_t count, bool negative) noexcept {
    while (count > 1 && limbs[count - 1] == 0) --count;
    if (count == 1) {  // beyond the compact range but within 64 bits: most of them
        // A sign and 20 digits fit the kValueReserve bytes write_integer reserved.
        if (negative) enc->out.append('-');
        enc->out.append_unsigned(limbs[0]);
        return true;
    }
    // Exactly the magnitude's digits are written, from the end.
    char digits[numconv::decimal_room_of_limbs(kWideLimbs)];
    char* const end = digits + sizeof digits;
    const char* const first = numconv::write_limbs_decimal(limbs, count, end);
    const size_t length = size_t(end - first);
    if (!reserve(enc, length + 1)) return false;
    if (negative) enc->out.append('-');
    enc->out.append(first, length);
    return true;
}

// Integers beyond the compact range.  On 3.13 their limbs are read from
// the int at once, whatever their count.  Elsewhere those within the
// signed 64-bit range are read as one first; the test reports by its
// result, so no OverflowError is raised and cleared on the way.  Ints wider
// than kWideLimbs get their digits from the interpreter.
[[gnu::noinline]] bool write_wide_integer(PyObject* obj, Encoder* enc) noexcept {
#if !defined(QUELT_HAVE_LONG_DIGITS)
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (!overflow) {
        if (value == -1 && PyErr_Occurred()) return false;
        enc->out.append_signed(value);
        return true;
    }
#endif
    uint64_t limbs[kWideLimbs];
    bool negative = false;
    const Py_ssize_t count = read_limbs(obj, limbs, &negative);
    if (count < 0) return false;
    if (count > 0) return write_limbs(enc, limbs, size_t(count), negative);
    OwnedRef digits(PyNumber_ToBase(obj, 10));
    if (!digits) return false;
    return write_raw(digits.get(), enc);
}

// An int or int subclass.  Compact ints (the interpreter's small ones, below
// 2^30 in magnitude) are read directly.
inline bool write_integer(PyObject* obj, Encoder* enc) noexcept {
    if (!reserve(enc, kValueReserve)) return false;
    if (!cpython::long_is_compact(obj)) return write_wide_integer(obj, enc);
    enc->out.append_signed(cpython::long_compact_value(obj));
    return true;
}

// ---- dictionary keys -------------------------------------------------------------

// Rare key types: the text of str(key), made by the key's own string
// conversion.  Out of line to keep the common string keys tight.
[[gnu::noinline]] PyObject* convert_key_through_str(PyObject* key) noexcept {
    OwnedRef text(PyObject_Str(key));
    if (!text) return nullptr;
    return PyUnicode_AsEncodedString(text.get(), nullptr, "surrogatepass");
}

// A new reference to an object holding the key's text: a bytes object, or,
// for a compact ASCII str, the key itself (its buffer is already that text).
// Null with an exception pending on failure.
PyObject* Dict_convertKey(PyObject* key) noexcept {
    if (PyUnicode_Check(key)) {
        if (PyUnicode_IS_COMPACT_ASCII(key)) return Py_NewRef(key);
        return PyUnicode_AsEncodedString(key, nullptr, "surrogatepass");
    }
    if (PyBytes_Check(key)) return Py_NewRef(key);
    if (Py_IS_TYPE(key, &PyBool_Type)) return PyBytes_FromString(key == Py_True ? "true" : "false");
    if (key == Py_None) return PyBytes_FromString("null");
    return convert_key_through_str(key);
}

// A compact ASCII str (or subclass) key: its buffer is already its text,
// and writing it calls nothing of the key's own.
inline bool key_is_own_text(PyObject* key) noexcept {
    return PyUnicode_Check(key) && PyUnicode_IS_COMPACT_ASCII(key);
}

// Makes `name` hold the key's text (Dict_convertKey), taking over the
// caller's reference to `key`.  The common compact ASCII str is its own
// text: that one reference then holds it, with no call and no second
// reference.  False with an exception pending on failure.
inline bool set_key_text(OwnedRef& name, PyObject* key) noexcept {
    if (key_is_own_text(key)) {
        name.reset(key);
        return true;
    }
    name.reset(Dict_convertKey(key));
    Py_DECREF(key);
    return static_cast<bool>(name);
}

// The key text held by a Dict_convertKey result, NUL-terminated.
inline const char* key_text(PyObject* name, Py_ssize_t* length) noexcept {
    if (PyBytes_Check(name)) {
        *length = PyBytes_GET_SIZE(name);
        return PyBytes_AS_STRING(name);
    }
    *length = PyUnicode_GET_LENGTH(name);  // compact ASCII: one byte each
    return static_cast<const char*>(PyUnicode_DATA(name));
}

// Quote, escaped key, quote, key separator, from the key's text (a
// Dict_convertKey result).  Without ensure_ascii a bytes key is copied as it
// is; a str key's text is ASCII.
bool write_key_text(Encoder* enc, PyObject* name) noexcept {
    Py_ssize_t length = 0;
    const char* text = key_text(name, &length);
    if (!enc->escape.ensureAscii && PyBytes_Check(name)) enc->out.note_raw_bytes(text, static_cast<size_t>(length));
    const size_t separatorLength = static_cast<size_t>(enc->keySeparatorLength);
    if (!write_escaped_text(enc, text, length, OutputBuffer::separator_room(separatorLength))) return false;
    enc->out.append_separator(enc->keySeparatorHead, enc->keySeparator, separatorLength);
    return true;
}

// The slot of the module's table of written keys where `key` goes first.
inline size_t shared_key_text_index(PyObject* key) noexcept {
    static_assert(kSharedKeySlots == 512, "the top 9 bits pick the slot");
    const uint64_t address = reinterpret_cast<uintptr_t>(key);
    return size_t((address * 0x9E3779B97F4A7C15ULL) >> 55);
}

// Offers `key`, an exact str about to be written, to its empty slot of the
// module's table when every option writes it as it is.  Only slower when
// its memory cannot be had.
[[gnu::noinline]] void share_key_text(SharedKeyText** slot, PyObject* key) noexcept {
    if (!PyUnicode_IS_COMPACT_ASCII(key)) return;
    const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
    const char* const text = static_cast<const char*>(PyUnicode_DATA(key));
    static_assert(sizeof SharedKeyText::text == 48, "the longest key plain_under_every_option judges");
    if (!plain_under_every_option(text, length))
        return;  // empty, longer than the entry's text, or escaped under some option
    auto* entry = PyMem_New(SharedKeyText, 1);
    if (!entry) return;
    memset(entry->text, 0, sizeof entry->text);
    memcpy(entry->text, text, length);
    entry->key = Py_NewRef(key);
    entry->length = static_cast<uint8_t>(length);
    SharedKeyText* expected = nullptr;
    if (!__atomic_compare_exchange_n(slot, &expected, entry, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        Py_DECREF(key);  // another thread filled it first
        PyMem_Free(entry);
    }
}

// Quote, the text of a key kept in the module's table, quote, at `to`,
// which has room for 2 + sizeof entry->text bytes; returns the end.  Taken
// through a local pointer: the byte stores could otherwise alias the
// buffer's own fields and make each store reload them.
inline char* put_shared_key_text(char* to, const SharedKeyText* entry) noexcept {
    const size_t length = entry->length;
    to[0] = '"';
    // Most keys fit the first copy.
    memcpy(to + 1, entry->text, 16);
    if (length > 16) memcpy(to + 17, entry->text + 16, sizeof entry->text - 16);
    to[1 + length] = '"';
    return to + 2 + length;
}

// A key kept in the module's table: quote, text, quote and separator.
inline bool write_shared_key_text(Encoder* enc, const SharedKeyText* entry) noexcept {
    const size_t separatorLength = static_cast<size_t>(enc->keySeparatorLength);
    if (!reserve(enc, 2 + sizeof entry->text + OutputBuffer::separator_room(separatorLength))) return false;
    char* const to = put_shared_key_text(enc->out.offset, entry);
    if (separatorLength <= kSeparatorHead) memcpy(to, enc->keySeparatorHead, kSeparatorHead);
    else memcpy(to, enc->keySeparator, separatorLength);
    enc->out.offset = to + separatorLength;
    return true;
}

// Counts a key toward the call's key cache, and whether the cache is made
// or now due: it is made once the call has written kKeyCacheAfter keys
// that were found in no cache, or four times as many from the module's
// table (whose keys cost a little more there than in the call's cache, but
// far less than the cache costs a document of a few hundred keys), so that
// small documents pay nothing for it.  Until then keys are only counted,
// in quarters.
inline bool call_cache_due(KeyCache* cache, uint32_t quarters) noexcept {
    if (cache->entries) return true;
    cache->keysWritten += quarters;
    return cache->keysWritten >= 4 * kKeyCacheAfter;
}

// The call's cache, made now when it is due and not yet made; false when it
// cannot be had, which only means that keys go on being written uncached.
inline bool call_cache_made(KeyCache* cache) noexcept { return cache->entries || cache->make(); }

// Keeps the key's text written since `before` (an offset: writing may move
// the buffer) first in its set of the call's cache, when it fits; the
// others move down one, and in a full set the last leaves.  The null after
// the last key, if any, moves down with them.
void keep_in_call_cache(Encoder* enc, PyObject* name, ptrdiff_t before) noexcept {
    const size_t written = static_cast<size_t>(enc->out.offset - enc->out.start - before);
    if (written > sizeof(KeyCacheEntry::text)) return;
    KeyCacheEntry* const set = key_cache_set(&enc->keyCache, name);
    size_t filled = 0;
    while (filled < kKeyCacheWays && set[filled].key) ++filled;
    if (filled == kKeyCacheWays) Py_DECREF(set[kKeyCacheWays - 1].key);
    memmove(&set[1], &set[0], (kKeyCacheWays - 1) * sizeof(KeyCacheEntry));
    memcpy(set[0].text, enc->out.start + before, written);
    set[0].length = static_cast<uint8_t>(written);
    set[0].key = Py_NewRef(name);
}

// A key found in neither cache: written, and then kept in the call's cache
// when it is an exact str.
[[gnu::noinline]] bool write_key_uncached(Encoder* enc, PyObject* name) noexcept {
    if (!PyUnicode_CheckExact(name) || !call_cache_due(&enc->keyCache, 4) || !call_cache_made(&enc->keyCache))
        return write_key_text(enc, name);
    const ptrdiff_t before = enc->out.offset - enc->out.start;
    if (!write_key_text(enc, name)) return false;
    keep_in_call_cache(enc, name, before);
    return true;
}

// A key from the module's table, then kept in the call's cache (made now
// when it is due).  Apart, so that the common path above keeps no frame.
[[gnu::noinline]] bool write_shared_key_kept(Encoder* enc, PyObject* name, const SharedKeyText* shared) noexcept {
    if (!call_cache_made(&enc->keyCache)) return write_shared_key_text(enc, shared);
    const ptrdiff_t before = enc->out.offset - enc->out.start;
    if (!write_shared_key_text(enc, shared)) return false;
    keep_in_call_cache(enc, name, before);
    return true;
}

// A key found in the module's table, written from it, and kept in the
// call's cache once that is due.
inline bool write_shared_key(Encoder* enc, PyObject* name, const SharedKeyText* shared) noexcept {
    if (!call_cache_due(&enc->keyCache, 1)) return write_shared_key_text(enc, shared);
    return write_shared_key_kept(enc, name, shared);
}

// The slots of the set of `index` past its first, which holds another key:
// `name`'s entry when one of them holds it; else null, with the key offered
// to the first empty one, if any.
[[gnu::noinline]] const SharedKeyText* shared_key_text_past_first(Encoder* enc, size_t index,
                                                                 PyObject* name) noexcept {
    for (size_t way = 1; way < kSharedKeyWays; ++way) {
        SharedKeyText** const slot = &enc->sharedKeyTexts[index ^ way];
        const SharedKeyText* const shared = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!shared) {
            share_key_text(slot, name);
            return nullptr;
        }
        if (shared->key == name) return shared;
    }
    return nullptr;
}

// A key that the call's cache does not hold: from the module's table when
// it is there, else written and offered to the table.  A key from the
// table also goes into the call's cache once that is made, where the next
// occurrence costs less.  write_key_shared below takes the common case
// without a frame.
[[gnu::noinline]] bool write_key_shared_slowly(Encoder* enc, PyObject* name) noexcept {
    if (PyUnicode_CheckExact(name)) {
        const size_t index = shared_key_text_index(name);
        // Set-associative as the decoder's table is: a key sits in the
        // first slot of its set that was free, and an empty slot ends the
        // search.  Filled once and never changed while the module lives;
        // the entry's reference keeps its key's address for that key.  The
        // first slot, where most keys are, is tested here.
        SharedKeyText** const slot = &enc->sharedKeyTexts[index];
        const SharedKeyText* const shared = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (shared && shared->key == name) return write_shared_key(enc, name, shared);
        if (!shared) {
            share_key_text(slot, name);
        } else if (const SharedKeyText* const found = shared_key_text_past_first(enc, index, name)) {
            return write_shared_key(enc, name, found);
        }
    }
    return write_key_uncached(enc, name);
}

// A key in the first slot of its set of the module's table, while the
// call's cache is neither made nor due, with its room at hand: written
// from the table without a call, so with no frame.  Small documents write
// most of their keys so.  Every other goes on by a tail call.
[[gnu::noinline]] bool write_key_shared(Encoder* enc, PyObject* name) noexcept {
    if (PyUnicode_CheckExact(name)) {
        // Filled once and never changed while the module lives (see
        // write_key_shared_slowly).
        const SharedKeyText* const shared =
            __atomic_load_n(&enc->sharedKeyTexts[shared_key_text_index(name)], __ATOMIC_ACQUIRE);
        KeyCache* const cache = &enc->keyCache;
        const size_t separatorLength = static_cast<size_t>(enc->keySeparatorLength);
        if (shared && shared->key == name && !cache->entries && cache->keysWritten + 1 < 4 * kKeyCacheAfter &&
            separatorLength <= kSeparatorHead && enc->out.room() >= 2 + sizeof shared->text + kSeparatorHead) {
            cache->keysWritten += 1;  // a quarter, as call_cache_due counts a key from the table
            char* const to = put_shared_key_text(enc->out.offset, shared);
            memcpy(to, enc->keySeparatorHead, kSeparatorHead);
            enc->out.offset = to + separatorLength;
            return true;
        }
    }
    return write_key_shared_slowly(enc, name);
}

// A key whose written form is in the call's cache costs one fixed-size
// copy, in line; every other goes out of line.
inline bool write_key(Encoder* enc, PyObject* name) noexcept {
    KeyCache* const cache = &enc->keyCache;
    if (cache->entries) {
        const KeyCacheEntry* const set = key_cache_set(cache, name);
        for (size_t way = 0; way < kKeyCacheWays; ++way) {
            const KeyCacheEntry* const entry = &set[way];
            if (entry->key != name) {
                if (!entry->key) break;  // the set's keys end here
                continue;
            }
            if (!reserve(enc, sizeof entry->text)) return false;
            OutputBuffer& out = enc->out;
            // Most keys' text fits one 16-byte copy.
            if (entry->length <= 16) memcpy(out.offset, entry->text, 16);
            else memcpy(out.offset, entry->text, sizeof entry->text);
            out.offset += entry->length;
            return true;
        }
    }
    return write_key_shared(enc, name);
}

// ---- leaves ------------------------------------------------------------------------

// What a dispatch did with a value it was offered: written, failed (as a
// writer's false), or declined, nothing written, when the value is none of
// its kinds.  Failed and Written are a writer's status as they stand:
// to_outcome(ok) is free.
enum class Outcome : uint8_t {
    Failed = 0,
    Written = 1,
    Declined = 2,
};

inline Outcome to_outcome(bool written) noexcept { return static_cast<Outcome>(written); }

// One writer per kind of leaf, each returning an Outcome, so that the
// walks' steps reach them by one call and write_leaf by tail calls: the
// dispatch itself then saves no registers and sets up no frame, and each
// writer only what it needs.
[[gnu::noinline]] Outcome write_str_slowly(PyObject* str, Encoder* enc) noexcept {
    return to_outcome(write_str(str, enc));
}

// Quote, the characters of `str` (compact ASCII, `length` of them) as
// `copy_plain` copies them, quote: when its room is at hand and nothing in
// it needs escaping.  Otherwise false, with nothing written.
template <size_t kMaxLength, bool (*copy_plain)(const char*, size_t, char*, unsigned) noexcept>
[[gnu::always_inline]] inline bool put_plain_str(PyObject* str, size_t length, Encoder* enc) noexcept {
    OutputBuffer& out = enc->out;
    if (out.room() < 2 + kMaxLength) return false;
    char* const to = out.offset;
    if (!copy_plain(cpython::ascii_str_chars(str), length, to + 1, enc->runStops)) return false;
    to[0] = '"';
    to[1 + length] = '"';
    out.offset = to + 2 + length;
    return true;
}

// As write_str_leaf below, for 17 to 48 characters: apart, so that the
// registers its blocks take cost the shorter strs nothing.
[[gnu::noinline]] Outcome write_medium_str_leaf(PyObject* str, Encoder* enc) noexcept {
    const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
    if (put_plain_str<kMediumPlainMax, copy_medium_plain>(str, length, enc)) return Outcome::Written;
    return write_str_slowly(str, enc);
}

// A short compact ASCII str that needs no escape, with its room at hand,
// calls nothing, so it needs no frame: most strs of a document are such.
// Every other goes on by a tail call.
[[gnu::noinline]] Outcome write_str_leaf(PyObject* str, Encoder* enc) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
        if (length > kShortPlainMax) return write_medium_str_leaf(str, enc);
        if (put_plain_str<kShortPlainMax, copy_short_plain>(str, length, enc)) return Outcome::Written;
    }
    return write_str_slowly(str, enc);
}

[[gnu::noinline]] Outcome write_integer_slowly(PyObject* value, Encoder* enc) noexcept {
    return to_outcome(write_integer(value, enc));
}

// A compact int with its room at hand calls nothing, so it needs no frame;
// every other goes on by a tail call.
[[gnu::noinline]] Outcome write_integer_leaf(PyObject* value, Encoder* enc) noexcept {
    if (enc->out.room() < kValueReserve || !cpython::long_is_compact(value))
        return write_integer_slowly(value, enc);
    enc->out.append_signed(cpython::long_compact_value(value));
    return Outcome::Written;
}

[[gnu::noinline]] Outcome write_float_leaf(PyObject* value, Encoder* enc) noexcept {
    return to_outcome(write_double(enc, PyFloat_AS_DOUBLE(value)));
}

Outcome write_literal_leaf(PyObject* constant, Encoder* enc) noexcept;

// Room first, then the literal as below.
[[gnu::noinline]] Outcome write_literal_slowly(PyObject* constant, Encoder* enc) noexcept {
    if (!reserve(enc, kValueReserve)) return Outcome::Failed;
    return write_literal_leaf(constant, enc);
}

// True, False or None: with room at hand, one 8-byte store of the padded
// literal and no frame.
[[gnu::noinline]] Outcome write_literal_leaf(PyObject* constant, Encoder* enc) noexcept {
    static constexpr char kTrue[8] = "true", kFalse[8] = "false", kNull[8] = "null";
    static_assert(sizeof kTrue <= kValueReserve, "write_literal_slowly reserves room for the store");
    if (enc->out.room() < sizeof kTrue) return write_literal_slowly(constant, enc);
    const char* text = kNull;
    size_t length = 4;
    if (constant == Py_True) text = kTrue;
    else if (constant == Py_False) text = kFalse, length = 5;
    memcpy(enc->out.offset, text, sizeof kTrue);
    enc->out.offset += length;
    return Outcome::Written;
}

// Writes `obj` when it is a leaf (an exact str, int or float, True, False
// or None), tested in order of frequency; declines any other value.  The
// walks' steps test the types in line and reach the writer by one call
// (each level's frame grows by 16 bytes for it, and a leaf costs one call
// and return less); write_leaf is the same test out of line, for the rest.
[[gnu::always_inline]] inline Outcome write_leaf_here(PyObject* obj, Encoder* enc) noexcept {
    PyTypeObject* const type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return write_str_leaf(obj, enc);
    if (type == &PyLong_Type) return write_integer_leaf(obj, enc);
    if (type == &PyFloat_Type) return write_float_leaf(obj, enc);
    // True and False are the only exact bools.
    if (type == &PyBool_Type || obj == Py_None) return write_literal_leaf(obj, enc);
    return Outcome::Declined;
}

[[gnu::noinline]] Outcome write_leaf(PyObject* obj, Encoder* enc) noexcept { return write_leaf_here(obj, enc); }

// ---- container walks ---------------------------------------------------------------

// One walk per container kind.  A walk lives in the frame of the function
// that writes its container.  It hands over its members one at a time, and
// writes some of them itself on the way (see MemberStep).
//
// A leaf (an exact str, int or float, True, False or None) runs no code but
// ours and the interpreter's when it is written: no hook, no method of its
// own, no allocation of an object the cycle collector tracks.  So a leaf,
// and a key that is its own text, is written straight from the container's
// borrowed references, inside the container's critical section (see
// StepSection): nothing that could drop those references runs meanwhile.
// Every other member is handed over with strong references taken inside
// the section, so that whatever a hook or another thread does to the
// container while the member is written, the member stays alive; and the
// walk reads no borrowed reference of the container across it.
//
// Leaves cost no reference counting, and a run of them one lock: when
// threads share the document, both are writes to the same cache lines.
// With the GIL there is no section, and no other code runs while leaves are
// written either.
enum class MemberStep : uint8_t {
    Written,        // written in place; the walk goes on
    Handed,         // handed over to be written whole, key included
    HandedNonLeaf,  // handed over with its key written: a value that is no leaf
    Failed,         // a writer failed, or an interpreter call raised: the walk stops
    End,            // no member left
};

// Members per hold of a container's lock at most: a thread waiting to
// change the container gets its turn at least this often, between members.
constexpr Py_ssize_t kMembersPerHold = 256;
static_assert((kMembersPerHold & (kMembersPerHold - 1)) == 0, "a walk tests it by masking its index");

inline bool is_handed(MemberStep step) noexcept {
    return step == MemberStep::Handed || step == MemberStep::HandedNonLeaf;
}

// A container's critical section, held for one step of its walk: from the
// step's start until it hands a member over, or finds no member left.  A
// member handed over is written after the section ends, so that no walk
// holds its container's lock while the member's subtree is written: threads
// that write the same document then each hold one container at a time, and
// follow one another through it, instead of the first one to take the
// outermost container holding out the others until it is done; and a hook
// never runs with an enclosing container locked.  The walk reads the next
// member against the container as it is by then.  Every kMembersPerHold
// members written in place the walk leaves the section and enters it
// again, so that a thread waiting to change the container gets its turn.
// With the GIL there is no section.  The section's record is kept in the
// walk, where the step finds it from the walk's own address: as a local of
// the step, the list walk's frame took 16 more bytes per level.
#ifdef Py_GIL_DISABLED
struct StepSection {
    PyCriticalSection& section;

    StepSection(PyCriticalSection& record, PyObject* container) noexcept : section(record) {
        PyCriticalSection_Begin(&section, container);
    }
    StepSection(const StepSection&) = delete;
    StepSection& operator=(const StepSection&) = delete;
    ~StepSection() { PyCriticalSection_End(&section); }

    // Between members only: no borrowed reference of the container is held.
    void let_waiters_in(PyObject* container) noexcept {
        PyCriticalSection_End(&section);
        PyCriticalSection_Begin(&section, container);
    }
};
#endif

// next(visit) returns Handed or HandedNonLeaf with `member` set, End, or
// Failed.  `visit(key, value)` is given each member in turn, key null for
// an array, as borrowed references.  It opens the member (separator,
// indentation) and writes what it can: all of it (Written), the key only
// (HandedNonLeaf) or nothing more (Handed); or it fails.  A dictionary
// walk's `name` then holds the key's text still to be written, or null.
// Each next() is inlined into its container's writer: with the writing of
// leaves out of line (write_leaf), that keeps a nesting level's frame
// small and costs no call per step.

// List walk, safe while the list changes under it.  `size` is the length
// when the walk began, so members that a hook appends are not written.  A
// hook or another thread may also shrink the list or drop the list's
// reference to a member: each item is read against the list's current
// length, so the walk ends at the current end instead of reading past it.
// The list itself is kept alive by whoever holds the value being encoded.
//
// Items are read inside the list's critical section, which every change to
// the list takes too.  PyList_GetItemRef's lock-free read is not enough on
// 3.13: it checks the index against the array's capacity rather than the
// length, so a slot that another thread has just cut off (and whose item it
// has released) can still be read.  Under the sanitizers, with a list
// shrunk and refilled by another thread, that read handed back freed
// objects.
struct ListWalk {
    PyObject* list;
    Py_ssize_t size;
    Py_ssize_t index = 0;
    OwnedRef member;
#ifdef Py_GIL_DISABLED
    PyCriticalSection sectionRecord;  // see StepSection
#endif

    static constexpr bool kIsObject = false;
    static constexpr bool kSmallestFrame = false;
    explicit ListWalk(PyObject* l) noexcept : list(l), size(PyList_GET_SIZE(l)) {}

    template <typename Visit>
    [[gnu::always_inline]] MemberStep next(Visit& visit) noexcept {
#ifdef Py_GIL_DISABLED
        StepSection section{sectionRecord, list};
#endif
        for (;;) {
            if (index >= size || index >= PyList_GET_SIZE(list)) return MemberStep::End;
#ifdef Py_GIL_DISABLED
            if (index != 0 && (index & (kMembersPerHold - 1)) == 0) section.let_waiters_in(list);
#endif
            PyObject* const item = PyList_GET_ITEM(list, index);
            index++;
            const MemberStep step = visit(nullptr, item);
            if (step == MemberStep::Written) continue;
            if (is_handed(step)) member.reset(Py_NewRef(item));
            return step;
        }
    }
};

// A tuple's items never change while the tuple lives: no lock, and the
// tuple's own references keep its leaves alive while they are written.  A
// member handed over still gets its own reference, as in every walk.
struct TupleWalk {
    PyObject* tuple;
    Py_ssize_t size;
    Py_ssize_t index = 0;
    OwnedRef member;

    static constexpr bool kIsObject = false;
    static constexpr bool kSmallestFrame = false;
    explicit TupleWalk(PyObject* t) noexcept : tuple(t), size(PyTuple_GET_SIZE(t)) {}

    template <typename Visit>
    [[gnu::always_inline]] MemberStep next(Visit& visit) noexcept {
        while (index < size) {
            PyObject* const candidate = PyTuple_GET_ITEM(tuple, index);
            index++;
            const MemberStep step = visit(nullptr, candidate);
            if (step == MemberStep::Written) continue;
            if (is_handed(step)) member.reset(Py_NewRef(candidate));
            return step;
        }
        return MemberStep::End;
    }
};

// Insertion-order walk, each step inside the dictionary's critical section;
// a member handed over gets strong references to key and value at once: another
// thread, or a hook run while the member is encoded, may remove the entry
// and release the dictionary's own references, but ours keep both alive
// (the value in `member` until the next member is handed over).
// dict_next checks the saved position against the table as it is now, so
// a dictionary that changed between steps is never read past its end.  The
// caller keeps the dictionary alive.
struct DictWalk {
    PyObject* dict;
    Py_ssize_t position = 0;
    OwnedRef member;
    OwnedRef name;
#ifdef Py_GIL_DISABLED
    PyCriticalSection sectionRecord;  // see StepSection
#endif

    static constexpr bool kIsObject = true;
    static constexpr bool kSmallestFrame = false;
    explicit DictWalk(PyObject* d) noexcept : dict(d) {}

    // The key's text is made after the section ends: a key that is not a
    // str may run code of its own to become one.
    template <typename Visit>
    [[gnu::always_inline]] MemberStep next(Visit& visit) noexcept {
        PyObject* key = nullptr;
        const MemberStep step = step_in_section(visit, &key);
        if (step != MemberStep::Handed) return step;
        return set_key_text(name, key) ? step : MemberStep::Failed;
    }

private:
    // Up to the next member handed over, whose key it returns in `*handedKey`
    // as a new reference when the key is still to be written (Handed).
    template <typename Visit>
    [[gnu::always_inline]] MemberStep step_in_section(Visit& visit, PyObject** handedKey) noexcept {
#ifdef Py_GIL_DISABLED
        StepSection section{sectionRecord, dict};
#endif
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (;;) {
            // Positions count the table's entries, removed ones too: the
            // section is left each time they pass a multiple of the hold.
            const Py_ssize_t before = position;
            if (!cpython::dict_next(dict, &position, &key, &value)) return MemberStep::End;
            const MemberStep step = visit(key, value);
            if (step == MemberStep::Written) {
#ifdef Py_GIL_DISABLED
                if ((before ^ position) >= kMembersPerHold) section.let_waiters_in(dict);
#else
                (void)before;
#endif
                continue;
            }
            if (!is_handed(step)) return step;
            member.reset(Py_NewRef(value));
            if (step == MemberStep::HandedNonLeaf) name.reset();
            else *handedKey = Py_NewRef(key);
            return step;
        }
    }
};

// The eight bytes at `bytes` as a big-endian number: two such numbers
// compare as the bytes do, one after the other.
inline uint64_t big_endian_word(const unsigned char* bytes) noexcept {
    uint64_t word;
    memcpy(&word, bytes, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// Whether exact str `a` sorts before exact str `b`: by code points, which
// is what str's own `<` does, so no user code can run and no exception can
// come of it.  A dict's keys are never equal, so the order is total.
inline bool str_less(PyObject* a, PyObject* b) noexcept {
    const Py_ssize_t lengthA = PyUnicode_GET_LENGTH(a);
    const Py_ssize_t lengthB = PyUnicode_GET_LENGTH(b);
    const Py_ssize_t common = std::min(lengthA, lengthB);
    const int kindA = PyUnicode_KIND(a);
    const int kindB = PyUnicode_KIND(b);
    const void* dataA = PyUnicode_DATA(a);
    const void* dataB = PyUnicode_DATA(b);
    if (kindA == PyUnicode_1BYTE_KIND && kindB == PyUnicode_1BYTE_KIND) {
        // Keys are short: eight bytes at a time, compared as big-endian
        // words, without a call.
        const auto* bytesA = static_cast<const unsigned char*>(dataA);
        const auto* bytesB = static_cast<const unsigned char*>(dataB);
        Py_ssize_t i = 0;
        for (; i + 8 <= common; i += 8) {
            const uint64_t wordA = big_endian_word(bytesA + i);
            const uint64_t wordB = big_endian_word(bytesB + i);
            if (wordA != wordB) return wordA < wordB;
        }
        for (; i < common; ++i)
            if (bytesA[i] != bytesB[i]) return bytesA[i] < bytesB[i];
    } else {
        for (Py_ssize_t i = 0; i < common; ++i) {
            const Py_UCS4 unitA = PyUnicode_READ(kindA, dataA, i);
            const Py_UCS4 unitB = PyUnicode_READ(kindB, dataB, i);
            if (unitA != unitB) return unitA < unitB;
        }
    }
    return lengthA < lengthB;
}

// Sorted walk.  The first step takes one snapshot of the (key, value) pairs
// under the dictionary's critical section, all as strong references in an
// array of our own.  When every key is an exact str, the array is sorted by
// str_less (or put in the order of a dictionary sorted before with the
// same keys: see codec/sorted_shapes.h), and the walk goes through it in
// order.  Otherwise the keys also
// go into a list of our own, sorted with PyList_Sort (the keys' own `<`,
// nothing else), and each value is found again by its key's address in the
// array, sorted by address, which needs no hashing and no comparison: no
// user code runs after the sort.  The walk writes the snapshot, so whatever
// a comparison, a hook or another thread does to the dictionary meanwhile,
// every pair stays alive and in place, since nothing else can reach our
// list or array.
struct SortedDictWalk {
    struct Pair {
        PyObject* key;    // owned
        PyObject* value;  // owned
        // For a key of one-byte units: its first eight bytes, zero-padded,
        // as a big-endian number, so that two such keys whose prefixes
        // differ are ordered by one comparison.  Zero for any other key.
        uint64_t prefix;
        bool narrow;        // the key's units are one byte each
        uint32_t position;  // in insertion order
    };

    // Orders two exact str keys: by their prefixes where both have one and
    // they differ (the order of the first eight bytes decides), otherwise
    // by str_less.
    static bool key_less(const Pair& a, const Pair& b) noexcept {
        if (a.narrow && b.narrow && a.prefix != b.prefix) return a.prefix < b.prefix;
        return str_less(a.key, b.key);
    }

    static void set_prefix(Pair& pair) noexcept {
        pair.narrow = PyUnicode_KIND(pair.key) == PyUnicode_1BYTE_KIND;
        pair.prefix = 0;
        if (!pair.narrow) return;
        const auto* bytes = static_cast<const unsigned char*>(PyUnicode_DATA(pair.key));
        const Py_ssize_t length = PyUnicode_GET_LENGTH(pair.key);
        if (length < 8) {
            for (Py_ssize_t i = 0; i < length; ++i) pair.prefix |= uint64_t(bytes[i]) << (56 - 8 * i);
            return;
        }
        pair.prefix = big_endian_word(bytes);
    }

    PyObject* dict;
    OwnedRef keys;           // the sorted keys, when not every key is an exact str
    Pair* pairs = nullptr;   // in key order, or by key address when `keys` is made
    Py_ssize_t size = 0;
    Py_ssize_t index = 0;
    SnapshotStack* snapshots = nullptr;  // where `pairs` came from; null until the snapshot is taken
    OwnedRef member;
    OwnedRef name;

    static constexpr bool kIsObject = true;
    // Its level is the largest: its frame is kept smallest (see MemberWriter).
    static constexpr bool kSmallestFrame = true;
    explicit SortedDictWalk(PyObject* d) noexcept : dict(d) {}
    SortedDictWalk(const SortedDictWalk&) = delete;
    SortedDictWalk& operator=(const SortedDictWalk&) = delete;
    ~SortedDictWalk() {
        for (Py_ssize_t i = 0; i < size; ++i) {
            Py_DECREF(pairs[i].key);
            Py_DECREF(pairs[i].value);
        }
        if (pairs) snapshots->give_back(pairs);
    }

    // The order of a dictionary sorted before with these very keys, applied
    // to the snapshot (still in insertion order); false when none is kept.
    // Then `*slot` is where this dictionary's order is to be kept, or null.
    bool take_kept_order(SortedShapes* shapes, SortedShape** slot) noexcept {
        *slot = nullptr;
        if (size < 2 || size > kShapeKeysMax) return false;
        if (!shapes->slots && (++shapes->sorted < kShapesAfter || !shapes->make())) return false;
        SortedShape* const shape = shapes->slot_for(pairs[0].key, pairs[size - 1].key, size);
        bool same = shape->size == size;
        for (Py_ssize_t i = 0; same && i < size; ++i) same = shape->keys[i] == pairs[i].key;
        if (!same) {
            if (shape->used) shape->used = false;  // spared once
            else *slot = shape;
            return false;
        }
        shape->used = true;
        // In place: the pair at `to` in key order is the one inserted at
        // order[to]; each cycle of the permutation is followed once.
        uint64_t placed = 0;
        static_assert(kShapeKeysMax <= 64, "one bit per pair");
        for (Py_ssize_t start = 0; start < size; ++start) {
            if ((placed >> start) & 1) continue;
            const Pair first = pairs[start];
            Py_ssize_t to = start;
            for (;;) {
                placed |= uint64_t(1) << to;
                const Py_ssize_t from = shape->order[to];
                if (from == start) {
                    pairs[to] = first;
                    break;
                }
                pairs[to] = pairs[from];
                to = from;
            }
        }
        return true;
    }

    // Keeps the order of the sorted snapshot in `slot`, in place of what it
    // held.
    void keep_order(SortedShape* slot) const noexcept {
        for (Py_ssize_t k = 0; k < slot->size; ++k) Py_DECREF(slot->keys[k]);
        for (Py_ssize_t i = 0; i < size; ++i) {
            slot->keys[pairs[i].position] = Py_NewRef(pairs[i].key);
            slot->order[i] = static_cast<uint8_t>(pairs[i].position);
        }
        slot->size = size;
    }

    [[gnu::noinline]] bool take_sorted_snapshot(Encoder* enc) noexcept {
        snapshots = &enc->snapshots;
        bool allExactStr = true;
        Py_BEGIN_CRITICAL_SECTION(dict);
        const Py_ssize_t count = PyDict_GET_SIZE(dict);
        // A dictionary's entries fit in memory, so their count times a pair
        // does not overflow.
        pairs = static_cast<Pair*>(snapshots->take((size_t(count) + 1) * sizeof(Pair)));
        if (pairs) {
            // The count was read under the same lock, so the entries fit.
            cpython::dict_for_each(dict, [&](PyObject* key, PyObject* value) {
                if (size == count) return false;
                allExactStr = allExactStr && PyUnicode_CheckExact(key);
                pairs[size] = {Py_NewRef(key), Py_NewRef(value), 0, false, static_cast<uint32_t>(size)};
                ++size;
                return true;
            });
        }
        Py_END_CRITICAL_SECTION();
        if (!pairs) {
            PyErr_NoMemory();
            return false;
        }
        if (allExactStr) {
            SortedShape* slot;
            if (take_kept_order(&enc->sortedShapes, &slot)) return true;
            for (Py_ssize_t i = 0; i < size; ++i) set_prefix(pairs[i]);
            std::sort(pairs, pairs + size, key_less);
            if (slot) keep_order(slot);
            return true;
        }
        keys.reset(cpython::list_new(size));
        if (!keys) return false;
        for (Py_ssize_t i = 0; i < size; ++i) PyList_SET_ITEM(keys.get(), i, Py_NewRef(pairs[i].key));
        if (PyList_Sort(keys.get()) < 0) return false;
        std::sort(pairs, pairs + size,
                  [](const Pair& a, const Pair& b) { return std::less<PyObject*>()(a.key, b.key); });
        return true;
    }

    // The pair at `index` in key order.
    const Pair& pair_in_order(Py_ssize_t at) const noexcept {
        if (!keys) return pairs[at];
        // Our own list: no one else can change it, and the sort keeps
        // every key it was given, so each one has its pair.
        PyObject* const key = PyList_GET_ITEM(keys.get(), at);
        return *std::lower_bound(pairs, pairs + size, key, [](const Pair& a, PyObject* k) {
            return std::less<PyObject*>()(a.key, k);
        });
    }

    // The snapshot's own references keep each pair alive: leaves need no
    // lock here.
    template <typename Visit>
    [[gnu::always_inline]] MemberStep next(Visit& visit) noexcept {
        if (!snapshots && !take_sorted_snapshot(visit.enc)) return MemberStep::Failed;
        while (index < size) {
            const Pair& found = pair_in_order(index);
            index++;
            const MemberStep step = visit(found.key, found.value);
            if (step == MemberStep::Written) continue;
            if (step == MemberStep::HandedNonLeaf) name.reset();
            else if (step != MemberStep::Handed) return step;
            else if (!set_key_text(name, Py_NewRef(found.key))) return MemberStep::Failed;
            member.reset(Py_NewRef(found.value));
            return step;
        }
        return MemberStep::End;
    }
};

// ---- containers ------------------------------------------------------------------

inline bool encode_value(PyObject* obj, Encoder* enc, PyObject* keyName) noexcept;
inline bool encode_non_leaf(PyObject* obj, Encoder* enc) noexcept;

// The walks' visit, which writes the members of one container as far as it
// can from the walk's borrowed references: room, separator and indentation
// before each; then, one level down, a key that is its own text and a leaf
// value.  A member beyond the depth bound is handed over before its key,
// so that the bound's error is raised where it always is.  A record of its
// own rather than a lambda over the caller's locals: it is in the frame of
// every nesting level, and kept small there.  Two things cost a level's
// frame a few bytes and each member a few instructions less: the members'
// level kept here rather than read from the Encoder for each member (the
// container's own is back in enc->level whenever a member is opened), and
// the leaf's type tested here (write_leaf_here) rather than by a call of
// write_leaf.  kSmallestFrame forgoes both, for the walk whose level is the
// largest already.
template <bool kSmallestFrame>
struct MemberLevel {
    int32_t level;
    explicit MemberLevel(int32_t l) noexcept : level(l) {}
    int32_t get(const Encoder*) const noexcept { return level; }
};
template <>
struct MemberLevel<true> {
    explicit MemberLevel(int32_t) noexcept {}
    int32_t get(const Encoder* enc) const noexcept { return enc->level + 1; }
};

template <bool kIndented, bool kIsObject, bool kSmallestFrame>
struct MemberWriter {
    Encoder* enc;
    size_t room;  // per member, for the separator, a line break and indentation
    bool first = true;
    MemberLevel<kSmallestFrame> level;

    explicit MemberWriter(Encoder* e) noexcept
        : enc(e),
          room(e->memberRoom + (kIndented ? OutputBuffer::line_break_room(static_cast<size_t>(e->indent) *
                                                                           static_cast<size_t>(e->level + 1))
                                          : 0)),
          level(e->level + 1) {}

    // A member handed over is written one level down: enc->level is raised
    // for it here and lowered once it is written.  Leaves and keys do not
    // read the level, so a leaf leaves it as it is.
    MemberStep operator()([[maybe_unused]] PyObject* key, PyObject* value) noexcept {
        if (!reserve(enc, room)) return MemberStep::Failed;
        OutputBuffer& out = enc->out;
        if (!first)
            out.append_separator(enc->itemSeparatorHead, enc->itemSeparator,
                                 static_cast<size_t>(enc->itemSeparatorLength));
        first = false;
        const int32_t memberLevel = level.get(enc);
        if constexpr (kIndented)
            out.append_line_break(static_cast<size_t>(enc->indent) * static_cast<size_t>(memberLevel));
        if (memberLevel > kRecursionMax) return hand_over(memberLevel, MemberStep::Handed);
        if constexpr (kIsObject) {
            if (!key_is_own_text(key)) return hand_over(memberLevel, MemberStep::Handed);
            if (!write_key(enc, key)) return MemberStep::Failed;
        }
        switch (kSmallestFrame ? write_leaf(value, enc) : write_leaf_here(value, enc)) {
        case Outcome::Written: return MemberStep::Written;
        case Outcome::Failed: return MemberStep::Failed;
        case Outcome::Declined: break;
        }
        return hand_over(memberLevel, MemberStep::HandedNonLeaf);
    }

    MemberStep hand_over(int32_t memberLevel, MemberStep step) noexcept {
        enc->level = memberLevel;
        return step;
    }
};

// The members of a container between its brackets.  Leaves are written by
// the walk's visit; the walk owns each member it hands over while it is
// written.  One loop for indented output and one for the rest, which has no
// line breaks or indentation to test for per member.
template <bool kIndented, typename Walk>
bool walk_members(Encoder* enc, Walk& walk) noexcept {
    const int32_t level = enc->level;
    if (!reserve(enc, 1)) return false;
    enc->out.append(Walk::kIsObject ? '{' : '[');

    MemberWriter<kIndented, Walk::kIsObject, Walk::kSmallestFrame> members(enc);
    for (;;) {
        const MemberStep step = walk.next(members);
        bool written;
        if (step == MemberStep::HandedNonLeaf) {
            written = encode_non_leaf(walk.member.get(), enc);
        } else if (step == MemberStep::Handed) {
            PyObject* keyName = nullptr;
            if constexpr (Walk::kIsObject) keyName = walk.name.get();
            written = encode_value(walk.member.get(), enc, keyName);
        } else if (step == MemberStep::End) {
            break;
        } else {
            return false;
        }
        if (!written) return false;
    }

    const size_t indent = kIndented ? static_cast<size_t>(enc->indent) * static_cast<size_t>(level) : 0;
    if (!reserve(enc, OutputBuffer::line_break_room(indent) + 1)) return false;
    OutputBuffer& out = enc->out;
    if constexpr (kIndented) {
        if (!members.first) out.append_line_break(indent);
    }
    out.append(Walk::kIsObject ? '}' : ']');
    return true;
}

// One writer per container kind and layout, each entering one level of the
// nesting bound shared with nested calls.  Out of line, so that a walk's
// fields cost the stack only while its container is open: a level of
// nesting is one of these frames (with encode() inlined into it).  The two
// layouts are frames of their own, so that a level holds the locals of one
// loop only; the kind's writer chooses between them by a tail call.
template <bool kIndented, typename Walk, typename... Args>
[[gnu::noinline]] bool write_container_laid_out(Encoder* enc, Args... args) noexcept {
    if (!enter_nesting(enc->stackFloor, kNestingContext)) return fail(enc, kErrRecursion);  // RecursionError wins
    Walk walk(args...);
    const bool written = walk_members<kIndented>(enc, walk);
    leave_nesting(enc->stackFloor);
    return written;
}

template <typename Walk, typename... Args>
inline bool write_container(Encoder* enc, Args... args) noexcept {
    if (enc->indent > 0) return write_container_laid_out<true, Walk>(enc, args...);
    return write_container_laid_out<false, Walk>(enc, args...);
}

[[gnu::noinline]] bool write_list(PyObject* list, Encoder* enc) noexcept {
    return write_container<ListWalk>(enc, list);
}

[[gnu::noinline]] bool write_tuple(PyObject* tuple, Encoder* enc) noexcept {
    return write_container<TupleWalk>(enc, tuple);
}

// `dict` is kept alive by the caller for the whole walk.
[[gnu::noinline]] bool write_dict_in_order(PyObject* dict, Encoder* enc) noexcept {
    return write_container<DictWalk>(enc, dict);
}

[[gnu::noinline]] bool write_dict_sorted(PyObject* dict, Encoder* enc) noexcept {
    return write_container<SortedDictWalk>(enc, dict);
}

inline bool write_dict(PyObject* dict, Encoder* enc) noexcept {
    if (enc->sortKeys) return write_dict_sorted(dict, enc);
    return write_dict_in_order(dict, enc);
}

// ---- the common exact types --------------------------------------------------------

// Writes `obj` when it is an exact list, dict or tuple; declines any other.
inline Outcome write_common_container(PyObject* obj, Encoder* enc) noexcept {
    PyTypeObject* const type = Py_TYPE(obj);
    if (type == &PyList_Type) return to_outcome(write_list(obj, enc));
    if (type == &PyDict_Type) return to_outcome(write_dict(obj, enc));
    if (type == &PyTuple_Type) return to_outcome(write_tuple(obj, enc));
    return Outcome::Declined;
}

// Writes `obj` when it is one of the common exact types, tested in order of
// frequency; declines any other.  None of these types can match an earlier
// step of the full classification order, nor be a Decimal, so writing them
// first changes no outcome.
inline Outcome write_common_type(PyObject* obj, Encoder* enc) noexcept {
    const Outcome leaf = write_leaf(obj, enc);
    if (leaf != Outcome::Declined) return leaf;
    return write_common_container(obj, enc);
}

// ---- the full classification order -------------------------------------------------

// 1 when `obj` has the attribute `name`, 0 when it has not, -1 when the
// lookup raised anything but AttributeError (which then propagates).
[[gnu::noinline]] int lookup_hook(PyObject* obj, const char* name) noexcept {
    PyObject* attribute = nullptr;
    const int found = PyObject_GetOptionalAttrString(obj, name, &attribute);
    Py_XDECREF(attribute);
    return found;
}

// 1 when `obj` is an instance of decimal.Decimal, 0 when not (always when
// `decimal` could not be imported), -1 when the instance check raised: it
// may run user code (a __class__ property, a metaclass's __instancecheck__).
int is_decimal(PyObject* obj, const Encoder* enc) noexcept {
    if (!enc->decimalType) return 0;
    return PyObject_IsInstance(obj, enc->decimalType);
}

[[gnu::noinline]] bool write_to_dict_result(PyObject* obj, Encoder* enc) noexcept {
    OwnedRef result(PyObject_CallMethod(obj, "toDict", nullptr));
    if (!result) return false;
    if (!PyType_HasFeature(Py_TYPE(result.get()), Py_TPFLAGS_DICT_SUBCLASS)) {
        PyErr_Format(PyExc_TypeError, "toDict() should return a dict, got %s", Py_TYPE(result.get())->tp_name);
        return false;
    }
    return write_dict(result.get(), enc);  // `result` may be its only owner
}

[[gnu::noinline]] bool write_json_method_result(PyObject* obj, Encoder* enc) noexcept {
    OwnedRef result(PyObject_CallMethod(obj, "__json__", nullptr));
    if (!result) return false;
    if (!PyBytes_Check(result.get()) && !PyUnicode_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__json__() should return str or bytes, got %s",
                     Py_TYPE(result.get())->tp_name);
        return false;
    }
    return write_raw(result.get(), enc);  // reserves the room it needs
}

// Characters of a repr kept whole in the message; a longer repr (a set of a
// million ints) is cut to its first kReprKept characters and "...".
constexpr Py_ssize_t kReprLimit = 256;
constexpr int kReprKept = kReprLimit - 3;

// Raises "<repr> is not JSON serializable" and returns false; any failure
// on the way (repr, its UTF-8 encoding) stands instead.
[[gnu::noinline]] bool raise_not_serializable(PyObject* obj) noexcept {
    OwnedRef repr(PyObject_Repr(obj));
    if (!repr) return false;
    // A repr that cannot be UTF-8 (a lone surrogate) raises its encoding
    // error, wherever that character stands.
    OwnedRef utf8(PyUnicode_AsEncodedString(repr.get(), nullptr, "strict"));
    if (!utf8) return false;
    // %U rather than the bytes through %s, so that a repr holding a NUL is
    // not cut short; its precision counts characters.
    const bool cut = PyUnicode_GET_LENGTH(repr.get()) > kReprLimit;
    PyErr_Format(PyExc_TypeError, "%.*U%s is not JSON serializable", cut ? kReprKept : INT_MAX, repr.get(),
                 cut ? "..." : "");
    return false;
}

// A value that is not one of the common exact types, in the full order:
// bool, int subclasses, bytes (unless rejected), str subclasses, float
// subclasses and Decimal, dict, list and tuple subclasses, toDict(),
// __json__(), then `default`, whose result is classified again from the
// start.  Out of line: only this path pays for its frame.
[[gnu::noinline]] bool encode_classified(PyObject* obj, Encoder* enc) noexcept {
    OwnedRef substitute;  // the latest result of `default`: its only owner, maybe
    PyObject* current = obj;
    for (int defaultCalls = 0;; ++defaultCalls) {
        if (current != obj) {
            const Outcome common = write_common_type(current, enc);
            if (common != Outcome::Declined) return common == Outcome::Written;
        }
        PyTypeObject* const type = Py_TYPE(current);
        if (type == &PyBool_Type) return write_literal(enc, current == Py_True ? "true" : "false",
                                                       current == Py_True ? 4 : 5);
        if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS)) return write_integer(current, enc);
        if (PyType_HasFeature(type, Py_TPFLAGS_BYTES_SUBCLASS) && !enc->rejectBytes)
            return write_bytes(current, enc);
        if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) return write_str(current, enc);
        if (PyType_IsSubtype(type, &PyFloat_Type)) return write_float_object(current, enc);
        const int decimal = is_decimal(current, enc);
        if (decimal < 0) return false;
        if (decimal) return write_float_object(current, enc);
        if (PyType_HasFeature(type, Py_TPFLAGS_DICT_SUBCLASS)) return write_dict(current, enc);
        if (PyType_HasFeature(type, Py_TPFLAGS_LIST_SUBCLASS)) return write_list(current, enc);
        if (PyType_HasFeature(type, Py_TPFLAGS_TUPLE_SUBCLASS)) return write_tuple(current, enc);

        int found = lookup_hook(current, "toDict");
        if (found < 0) return false;
        if (found) return write_to_dict_result(current, enc);
        found = lookup_hook(current, "__json__");
        if (found < 0) return false;
        if (found) return write_json_method_result(current, enc);

        if (!enc->defaultFn) return raise_not_serializable(current);
        if (defaultCalls == kDefaultCallBudget) {
            PyErr_SetString(PyExc_TypeError, kErrDefaultBudget);
            return false;
        }
        PyObject* next = PyObject_CallOneArg(enc->defaultFn, current);
        if (!next) return false;
        // The previous substitute (the argument just passed) is released
        // only now, after the call.
        substitute.reset(next);
        current = next;
    }
}

// Inlined into each container writer, so that a level of nesting is one
// frame; what would enlarge that frame (keys, long strings, rare types) is
// kept out of line.
[[gnu::always_inline]] inline bool encode_value(PyObject* obj, Encoder* enc, PyObject* keyName) noexcept {
    if (enc->level > kRecursionMax) return fail(enc, kErrRecursion);
    if (keyName && !write_key(enc, keyName)) return false;
    Outcome outcome = write_common_type(obj, enc);
    if (outcome == Outcome::Declined) outcome = to_outcome(encode_classified(obj, enc));
    enc->level--;
    return outcome == Outcome::Written;
}

// A member the walk's visit has opened, keyed and found to be no leaf.
[[gnu::always_inline]] inline bool encode_non_leaf(PyObject* obj, Encoder* enc) noexcept {
    Outcome outcome = write_common_container(obj, enc);
    if (outcome == Outcome::Declined) outcome = to_outcome(encode_classified(obj, enc));
    enc->level--;
    return outcome == Outcome::Written;
}

}  // namespace

// ---- encode ------------------------------------------------------------------------

const char* str_utf8(PyObject* str, Py_ssize_t* length, OwnedRef* holder) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        *length = PyUnicode_GET_LENGTH(str);
        return static_cast<const char*>(PyUnicode_DATA(str));
    }
    holder->reset(PyUnicode_AsEncodedString(str, nullptr, "surrogatepass"));
    if (!*holder) return nullptr;
    *length = PyBytes_GET_SIZE(holder->get());
    return PyBytes_AS_STRING(holder->get());
}

bool encode(PyObject* obj, Encoder* enc) noexcept {
    return encode_value(obj, enc, nullptr);
}
