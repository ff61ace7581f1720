// The encoder's output buffer: a record that owns its memory (a region of
// its own, then a str on the heap, and the record of its wide runs) and
// releases it when it goes out of scope, on every path.  Room is reserved
// once per value (reserve and friends); the append functions then write
// without testing the capacity.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/cpython_internals.h"
#include "codec/escape.h"
#include "numconv/integers.h"
#include "numconv/numconv.h"

// Room reserved before any value: covers the literals, a 20-digit integer
// with its sign, a double's text and an opening bracket.
inline constexpr size_t kValueReserve = 128;
static_assert(kValueReserve >= numconv::kDoubleTextRoom, "a double's text fits the reservation");
static_assert(kValueReserve > numconv::kInt64TextRoom, "a 64-bit integer fits the reservation");

// Bytes of each separator kept padded by the encoder: a separator that fits
// is written as one word (see OutputBuffer::append_separator).
inline constexpr size_t kSeparatorHead = 8;

// The buffer starts in a region of this size inside the record, which lives
// in the frame of the call that encodes, and moves to the heap when the
// output outgrows it.  Small, so that dumps() costs a thread with a small
// stack little of it; a document that needs more pays a few more doublings
// of the buffer, each a copy of what is written so far.  The region is
// never cleared: only the bytes written to it are read.
inline constexpr size_t kOutputRegionSize = 4096;

// A stretch of the output buffer written in a str's own code units rather
// than as UTF-8: without ensure_ascii, a str that is not ASCII is escaped in
// its own width and the result str is assembled from these runs and the
// UTF-8 text between them, with no UTF-8 round trip.
struct WideRun {
    size_t offset;    // from the start of the buffer, so that it survives a move
    size_t units;
    size_t unitSize;  // 1, 2 or 4 bytes
};

// Wide runs the buffer keeps in its own record: a document with a few
// strings that are not ASCII, the common case, then takes no block for them.
inline constexpr size_t kInlineWideRuns = 8;

// The wide runs, in buffer order: null while there are none, then
// `inlineRuns`, and a block of PyMem once more are noted; and the widest
// unit among them (0 while there are none).  `inlineRuns` is left
// uninitialised: only the runs counted are read.
struct WideRuns {
    WideRun* runs = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    size_t widestUnit = 0;
    WideRun inlineRuns[kInlineWideRuns];
};

// Past its region the buffer's text is the data of `text`, a str of kind
// ASCII made at the new capacity, and later growth resizes that str (in
// place for big blocks, where the allocator can): when the output turns out
// ASCII, that str is the result, shrunk to the text's length, and a big
// output is never held twice.  Otherwise the text is decoded from the
// buffer as UTF-8 ("surrogatepass"), and the wide runs copied in their own
// units.
//
// The only way the buffer fails is memory that cannot be had: reserve,
// grow and note_wide_run then return false, record nothing, and leave the
// buffer as it was (still released as usual); the caller records the
// failure.  One per call, used by one thread.
struct OutputBuffer {
    // The text so far is [start, offset); the capacity ends at `end`.
    char* start;
    char* offset;
    char* end;
    PyObject* text;  // null while the text is in `region`
    // Set once a byte >= 0x80 may have been written (raw text, non-ASCII
    // separators, copied bytes): the result is then decoded.
    bool nonAscii;
    WideRuns wide;
    char region[kOutputRegionSize];

    OutputBuffer() noexcept
        : start(region), offset(region), end(region + kOutputRegionSize), text(nullptr), nonAscii(false) {}
    ~OutputBuffer() {
        if (text || wide.runs) release();
    }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    size_t room() const noexcept { return static_cast<size_t>(end - offset); }

    // Room for `needed` more bytes; false when the buffer cannot grow.
    bool reserve(size_t needed) noexcept { return room() >= needed || grow(needed); }

    // Room for `length` input units through an escaper plus `extra` bytes.
    bool reserve_escaped(size_t length, size_t extra) noexcept;

    // Grows the buffer so that `needed` more bytes fit.  Rare path.
    bool grow(size_t needed) noexcept;

    // Records the units written from `first` to the current offset, each
    // `unitSize` bytes, as a wide run, joining the previous run when it ends
    // there in the same width.
    bool note_wide_run(const char* first, size_t unitSize) noexcept;

    // Text about to be copied as it is: marks the output non-ASCII when it is.
    void note_raw_bytes(const char* bytes, size_t length) noexcept;

    // The text written so far as a new str, or null with an exception set.
    // An ASCII text on the heap is handed over as the result, which leaves
    // the buffer empty.  A small document's text, ASCII in the region, is
    // copied into a str of its length here, in line; any other goes on to
    // finish_otherwise.
    PyObject* finish() noexcept {
        const Py_ssize_t used = offset - start;
        // Below two characters finish_otherwise hands out the shared strs.
        if (text || nonAscii || wide.count || used < 2) return finish_otherwise();
        PyObject* const result = PyUnicode_New(used, 127);
        if (result) memcpy(cpython::ascii_str_chars(result), start, static_cast<size_t>(used));
        return result;
    }
    PyObject* finish_otherwise() noexcept;

    // ---- appenders: room reserved first ----

    void append(char c) noexcept { *offset++ = c; }

    void append(const char* bytes, size_t length) noexcept {
        // Separators and literals are a few bytes: a plain loop beats a call.
        if (length <= 8) {
            for (size_t i = 0; i < length; ++i) offset[i] = bytes[i];
        } else {
            memcpy(offset, bytes, length);
        }
        offset += length;
    }

    // A separator is written as its whole padded head when it fits: one
    // 8-byte store instead of a loop over its bytes, for every member.  Room
    // for separator_room(length) bytes must be reserved.
    static size_t separator_room(size_t length) noexcept { return length > kSeparatorHead ? length : kSeparatorHead; }

    void append_separator(const char* head, const char* bytes, size_t length) noexcept {
        if (length <= kSeparatorHead) memcpy(offset, head, kSeparatorHead);
        else memcpy(offset, bytes, length);
        offset += length;
    }

    // A line break and `count` spaces of indentation.  Indented output
    // writes one per member, mostly of a few spaces, where a call of memset
    // cost more than fixed stores: sixteen spaces are stored whatever the
    // count, so up to fifteen bytes past the spaces may be written, and
    // memset writes the rest of a deeper indentation.  Reserve
    // line_break_room(count).
    static constexpr size_t line_break_room(size_t count) noexcept { return 1 + count + 15; }

    void append_line_break(size_t count) noexcept {
        constexpr uint64_t kEightSpaces = 0x2020202020202020u;
        *offset++ = '\n';
        memcpy(offset, &kEightSpaces, 8);
        memcpy(offset + 8, &kEightSpaces, 8);
        if (count > 16) [[unlikely]] memset(offset + 16, ' ', count - 16);
        offset += count;
    }

    void append_unsigned(uint64_t value) noexcept { offset = numconv::write_unsigned(offset, value); }
    void append_signed(int64_t value) noexcept { offset = numconv::write_signed(offset, value); }

    // Writes straight into the buffer, within the kValueReserve bytes
    // reserved (the NUL the formatter adds is overwritten by what follows).
    // False, with nothing written, for NaN or an infinity when they are not
    // allowed.
    bool append_double(double value, bool allowNonFinite) noexcept {
        const size_t length = numconv::format_double(value, allowNonFinite, offset);
        offset += length;
        return length != 0;
    }

private:
    // Releases the str when the buffer still holds one, and the wide runs.
    void release() noexcept;
};

// Whether any of the `length` bytes at `bytes` is >= 0x80.
inline bool has_non_ascii(const char* bytes, size_t length) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080u) return true;
    }
    for (; i < length; ++i)
        if (p[i] & 0x80) return true;
    return false;
}

inline bool OutputBuffer::reserve_escaped(size_t length, size_t extra) noexcept {
    if (length > (static_cast<size_t>(PY_SSIZE_T_MAX) - extra) / kEscapedBytesPerByte) return false;
    return reserve(length * kEscapedBytesPerByte + extra);
}

inline void OutputBuffer::note_raw_bytes(const char* bytes, size_t length) noexcept {
    if (!nonAscii && has_non_ascii(bytes, length)) nonAscii = true;
}
