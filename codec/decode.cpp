// JSON text to Python objects: the recursive parser.  One forward pass
// builds the objects while it reads; there is no token stream and no
// intermediate tree.  decode_any dispatches on a value's first character to
// the stages: strings (decode_string.h), numbers (decode_number.h), and the
// literals and containers here.  A level of nesting costs the stack one
// frame of decode_array or decode_object: every value that is no container
// is decoded in a frame of its own, called from theirs.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "codec/decode.h"
#include "codec/cpython_internals.h"

#include <cstring>

#include "codec/decode_number.h"
#include "codec/decode_scan.h"
#include "codec/decode_string.h"
#include "codec/nesting.h"
#include "codec/owned_ref.h"

namespace {

// ---- literals ------------------------------------------------------------------

template <typename Input>
PyObject* decode_literal(Decoder<Input>* ds) noexcept {
    const auto* p = ds->start;
    switch (*p) {
    case 't':
        if (const auto* wrong = mismatch(p + 1, "rue")) return fail(ds, kErrTrue, wrong);
        ds->start = p + 4;
        return Py_True;  // immortal: no reference to take
    case 'f':
        if (const auto* wrong = mismatch(p + 1, "alse")) return fail(ds, kErrFalse, wrong);
        ds->start = p + 5;
        return Py_False;
    default:  // 'n'
        if (const auto* wrong = mismatch(p + 1, "ull")) return fail(ds, kErrNull, wrong);
        ds->start = p + 4;
        return Py_None;
    }
}

// ---- leaves --------------------------------------------------------------------

// A value that is no array or object, at its first character.  Out of line,
// as are object keys and runs of whitespace: what strings and numbers keep
// in their frame (their locals, and the vector constants that the scans hold
// in registers and that a compiler may spill around calls) then never sits
// in the frame of a nesting level.
template <typename Input>
[[gnu::noinline]] PyObject* decode_leaf(Decoder<Input>* ds) noexcept {
    switch (*ds->start) {
    case '"':
        return decode_string<false>(ds);
    case 't': case 'f': case 'n':
        ds->lastWasString = false;
        return decode_literal(ds);
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': case 'N': case 'I':
        ds->lastWasString = false;
        return decode_number(ds);
    default:
        return fail(ds, kErrExpectedValue, ds->start);
    }
}

template <typename Input>
[[gnu::noinline]] PyObject* decode_key(Decoder<Input>* ds) noexcept {
    return decode_string<true>(ds);
}

template <typename Unit>
[[gnu::noinline]] const Unit* skip_whitespace_run(const Unit* p, const Unit* end) noexcept {
    return skip_whitespace(p, end);
}

// Whitespace between the tokens of an array or object, in their own frames:
// general-purpose registers only.  Formatted documents put one space after
// a colon and a line break and indentation before a member; the spaces of
// the indentation are passed a word at a time.  Anything else (tabs,
// carriage returns, the end of the input) goes out of line.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "skip_blank reads the first unit of a word in its low bits");

template <typename Unit>
inline const Unit* skip_blank(const Unit* p, const Unit* end) noexcept {
    if (*p > ' ') return p;  // a token at once
    const Unit* q = p + 1;   // the NUL after the input is never whitespace
    if (*p == '\n') {
        constexpr Py_ssize_t kUnitsPerWord = sizeof(uint64_t) / sizeof(Unit);
        constexpr uint64_t kSpaces = ~uint64_t(0) / Unit(~Unit(0)) * ' ';  // a space in every unit
        while (end - q >= kUnitsPerWord) {
            uint64_t word;
            memcpy(&word, q, sizeof word);
            if (const uint64_t other = word ^ kSpaces) {
                q += __builtin_ctzll(other) / (8 * sizeof(Unit));  // units are little-endian here
                break;
            }
            q += kUnitsPerWord;
        }
    } else if (*p != ' ') {
        return skip_whitespace_run(p, end);
    }
    return *q > ' ' ? q : skip_whitespace_run(q, end);
}

// ---- containers ----------------------------------------------------------------

template <typename Input>
PyObject* decode_array(Decoder<Input>* ds) noexcept;
template <typename Input>
PyObject* decode_object(Decoder<Input>* ds) noexcept;

// One value, by its first character, after optional whitespace.  Whether it
// was a string is set for the object parser, except after an object, whose
// end leaves it as its last member left it.
template <typename Input>
[[gnu::always_inline]] inline PyObject* decode_value(Decoder<Input>* ds) noexcept {
    ds->start = skip_blank(ds->start, ds->end);
    switch (*ds->start) {
    case '[':
        return decode_array(ds);
    case '{':
        return decode_object(ds);
    default:
        return decode_leaf(ds);
    }
}

// One level of nesting for the life of an array or object parse: the depth
// of this call, then the bound shared with nested calls on the thread.
// Both are left when the parse of the container ends, however it ends.
template <typename Input>
struct NestingLevel {
    Decoder<Input>* ds;
    bool counted = false;
    bool entered = false;
    uintptr_t stackFloor = 0;
    explicit NestingLevel(Decoder<Input>* d) noexcept : ds(d) {}
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    ~NestingLevel() {
        if (counted) --ds->objDepth;
        if (entered) leave_nesting(stackFloor);
    }
    bool enter() noexcept {
        counted = true;
        if (++ds->objDepth > kMaxDepth) {
            fail(ds, kErrDepth, ds->start);
            return false;
        }
        stackFloor = ds->stackFloor;
        entered = enter_nesting(stackFloor, kNestingContext);
        return entered;
    }
};

// Room for one more member on the value stack.  Rare path: doubles it.
template <typename Input>
[[gnu::noinline]] bool grow_values(Decoder<Input>* ds) noexcept {
    const Py_ssize_t capacity = ds->valueCapacity ? 2 * ds->valueCapacity : 64;
    PyObject** block = ds->values;
    PyMem_Resize(block, PyObject*, size_t(capacity));
    if (!block) {
        PyErr_NoMemory();
        return false;
    }
    ds->values = block;
    ds->valueCapacity = capacity;
    return true;
}

// On the GIL build the collector's youngest generation is a list of
// containers in the order they were tracked, and collecting it is cheapest
// when each container comes before the containers it holds: one met before
// its holder is first set aside as unreachable, then taken back when the
// holder is reached.  Made children first, a deeply nested result cost that
// generation's collection about four times as much as the same result made
// parents first.  So on that build each array's list is made, and tracked,
// at its opening bracket and filled at its closing one, as the interpreter
// fills the lists it preallocates (an item array from PyMem, its length,
// then the size); and an object's dict, which the interpreter tracks only
// once a container is stored in it, is tracked before such a member is
// parsed.  The free-threaded collector keeps no such list.  The filling
// rests on the list layout and allocator of 3.13's GIL build.
#if defined(QUELT_HAVE_LIST_ADOPT)
#define QUELT_TRACK_PARENTS_FIRST 1
#endif

// The members of one array, on the value stack from `base` up.  Whatever
// way the parse of the array ends, they are released or handed to its list.
template <typename Input>
struct ArrayMembers {
    Decoder<Input>* ds;
    Py_ssize_t base;
    PyObject* opened = nullptr;  // the empty list made at the opening bracket, or null

    explicit ArrayMembers(Decoder<Input>* d) noexcept : ds(d), base(d->valueCount) {}
    ArrayMembers(const ArrayMembers&) = delete;
    ArrayMembers& operator=(const ArrayMembers&) = delete;
    ~ArrayMembers() {
        Py_XDECREF(opened);
        for (Py_ssize_t i = base; i < ds->valueCount; ++i) Py_DECREF(ds->values[i]);
        ds->valueCount = base;
    }

    // Takes over `item`, a new reference (released when it cannot be kept).
    bool push(PyObject* item) noexcept {
        if (ds->valueCount == ds->valueCapacity && !grow_values(ds)) {
            Py_DECREF(item);
            return false;
        }
        ds->values[ds->valueCount++] = item;
        return true;
    }

    bool open() noexcept {
#if defined(QUELT_TRACK_PARENTS_FIRST)
        opened = PyList_New(0);
        return opened != nullptr;
#else
        return true;
#endif
    }

    // The list of the members, which it takes over.
    PyObject* to_list() noexcept {
        const Py_ssize_t count = ds->valueCount - base;
#if defined(QUELT_TRACK_PARENTS_FIRST)
        // The opened list is still empty and ours alone: no collection runs
        // within a call (the collector only schedules one at an allocation,
        // to run when the interpreter next checks for pending work), and no
        // other code runs during the parse.
        if (opened) {
            if (count > 0) {
                if (!cpython::list_adopt_items(opened, ds->values + base, count)) return nullptr;
                ds->valueCount = base;
            }
            PyObject* const list = opened;
            opened = nullptr;
            return list;
        }
#endif
        PyObject* const list = cpython::list_from_items(ds->values + base, count);
        if (!list) return nullptr;
        ds->valueCount = base;
        return list;
    }
};

// The members are gathered first and the list made (or, on the GIL build,
// filled) at the closing bracket: no append, with its resizing and, on the
// free-threaded build, a lock taken and released per member.
template <typename Input>
[[gnu::noinline]] PyObject* decode_array(Decoder<Input>* ds) noexcept {
    NestingLevel<Input> level(ds);
    if (!level.enter()) return nullptr;
    ArrayMembers<Input> members(ds);
    if (!members.open()) return nullptr;
    ds->lastWasString = false;
    ++ds->start;

    bool afterComma = false;
    for (;;) {
        ds->start = skip_blank(ds->start, ds->end);
        if (*ds->start == ']') {
            if (afterComma)
                return fail(ds, kErrArrayAfterComma, ds->start);
            ++ds->start;
            return members.to_list();
        }
        PyObject* item = decode_value(ds);
        if (!item || !members.push(item)) return nullptr;

        ds->start = skip_blank(ds->start, ds->end);
        const auto c = *ds->start++;
        if (c == ',') {
            afterComma = true;
            continue;
        }
        if (c == ']') {
            return members.to_list();
        }
        return fail(ds, kErrArraySeparator, ds->start - 1);
    }
}

template <typename Input>
[[gnu::noinline]] PyObject* decode_object(Decoder<Input>* ds) noexcept {
    NestingLevel<Input> level(ds);
    if (!level.enter()) return nullptr;
    OwnedRef dict(PyDict_New());
    if (!dict) return nullptr;
    ++ds->start;

    bool afterComma = false;
    for (;;) {
        ds->start = skip_blank(ds->start, ds->end);
        if (*ds->start == '}') {
            if (afterComma)
                return fail(ds, kErrObjectSeparator, ds->start);
            ++ds->start;
            return dict.release();
        }

        // Any value parses as a key; what counts is whether the last value
        // decoded was a string.  An array or object ending in a string passes
        // this test, as in {["a"]:1}, and is refused below.
        ds->lastWasString = false;
        const auto* const keyStart = ds->start;
        OwnedRef key(*keyStart == '"' ? decode_key(ds) : decode_value(ds));
        if (!key) return nullptr;
        if (!ds->lastWasString)
            return fail(ds, kErrKeyNotString, keyStart);

        ds->start = skip_blank(ds->start, ds->end);
        if (*ds->start++ != ':') return fail(ds, kErrNoColon, ds->start - 1);

#if defined(QUELT_TRACK_PARENTS_FIRST)
        // The whitespace skipped here is not skipped again by decode_value.
        ds->start = skip_blank(ds->start, ds->end);
        if ((*ds->start == '[' || *ds->start == '{') && !PyObject_GC_IsTracked(dict.get()))
            PyObject_GC_Track(dict.get());
#endif
        OwnedRef value(decode_value(ds));
        if (!value) return nullptr;

        if (!PyUnicode_CheckExact(key.get())) {
            // An array or object key cannot be stored.  The parse still runs
            // to the end, and the entry function reports the key error, at
            // the first such key.
            if (!ds->keyNotString) ds->keyNotStringAt = keyStart;
            ds->keyNotString = true;
        } else if (cpython::dict_set_item_taking(dict.get(), key.release(), value.release()) < 0) {
            return nullptr;
        }

        ds->start = skip_blank(ds->start, ds->end);
        const auto c = *ds->start++;
        if (c == ',') {
            afterComma = true;
            continue;
        }
        if (c == '}') {
            return dict.release();
        }
        return fail(ds, kErrObjectSeparator, ds->start - 1);
    }
}

}  // namespace

// ---- dispatch --------------------------------------------------------------------

// The root value, for the entry functions.
template <typename Input>
PyObject* decode_any(Decoder<Input>* ds) noexcept {
    return decode_value(ds);
}

// The entry functions (decode_entry.cpp) start a parse for each way of
// reading the input.
template PyObject* decode_any(Decoder<Utf8Input>*) noexcept;
template PyObject* decode_any(Decoder<StrInput<Py_UCS1>>*) noexcept;
template PyObject* decode_any(Decoder<StrInput<Py_UCS2>>*) noexcept;
template PyObject* decode_any(Decoder<StrInput<Py_UCS4>>*) noexcept;
