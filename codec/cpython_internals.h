// Every place where quelt reaches past the interpreter's public C API.
//
// Each access below says which versions it is written for, why it is worth
// it, and what the public alternative costs.  Code outside this header uses
// only these functions, so that a new CPython release (or a stable-ABI
// build, which would take the public branch of each) is checked here and
// nowhere else.  The layouts read or written are those of 3.13's headers
// and sources, for both its default and free-threaded builds; 3.14 and
// later take the public route wherever the layout has not been checked.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030D0000
#error "quelt needs CPython 3.13 or newer"
#endif

namespace cpython {

// ---- ints ------------------------------------------------------------------

// Small ints.  PyUnstable_Long_IsCompact and PyUnstable_Long_CompactValue
// are inline functions of the headers since 3.12 (the "unstable" tier:
// kept within a minor version).  The public alternative,
// PyLong_AsLongLongAndOverflow, is a call with its own tests, about twice
// the instructions for the ints most documents hold.
inline bool long_is_compact(PyObject* obj) noexcept {
    return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj));
}
inline Py_ssize_t long_compact_value(PyObject* obj) noexcept {
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
}

#if PY_VERSION_HEX < 0x030E0000
// 3.13 only: an int's own digits, read and written directly.
#define QUELT_HAVE_LONG_DIGITS 1

// The digits of `obj`'s magnitude (PyLong_SHIFT bits each, least
// significant first) and its sign, from the tag that the compact-value
// functions above also read.  An int never changes after it is made, so
// this needs no lock on either build.  The public alternative,
// PyLong_AsNativeBytes, takes the int apart byte by byte.
inline const digit* long_digits(PyObject* obj, size_t* count, bool* negative) noexcept {
    const auto* const value = reinterpret_cast<const PyLongObject*>(obj);
    const uintptr_t tag = value->long_value.lv_tag;
    *count = tag >> _PyLong_NON_SIZE_BITS;
    *negative = (tag & _PyLong_SIGN_MASK) == 2;
    return value->long_value.ob_digit;
}

// A new int from a normalized magnitude (no zero digit on top), made in one
// copy by _PyLong_FromDigits, which 3.13's headers declare for extensions.
// PyLong_FromNativeBytes instead rebuilds the digits byte by byte, which
// took as long as reading all the decimal digits of a long number.
inline PyObject* long_from_digits(bool negative, const digit* digits, size_t count) noexcept {
    return reinterpret_cast<PyObject*>(_PyLong_FromDigits(negative, Py_ssize_t(count), const_cast<digit*>(digits)));
}
#endif

// A compact int's magnitude (below 2^30) and sign.  On 3.13 they are read
// from its one digit and its tag, without the multiplication that makes
// the signed value.
inline uint32_t long_compact_magnitude(PyObject* obj, bool* negative) noexcept {
#if defined(QUELT_HAVE_LONG_DIGITS)
    size_t count = 0;
    const digit* const digits = long_digits(obj, &count, negative);
    return count ? digits[0] : 0;  // zero has no digit in use
#else
    const Py_ssize_t value = long_compact_value(obj);
    *negative = value < 0;
    return static_cast<uint32_t>(value < 0 ? -value : value);
#endif
}

// ---- lists -----------------------------------------------------------------

// The interpreter's own PyMem_Malloc, for the item blocks below, which the
// interpreter frees when the list goes: the sanitizer builds send the
// module's own PyMem blocks to malloc (fuzz/sanitizer_alloc.h), and a
// block from there freed by the interpreter's allocator crashes.
#pragma push_macro("PyMem_Malloc")
#undef PyMem_Malloc
inline void* interpreter_mem_malloc(size_t size) noexcept { return PyMem_Malloc(size); }
#pragma pop_macro("PyMem_Malloc")

#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
// 3.13t keeps a list's items in a block that begins with its capacity
// (listobject.c's _PyListArray), allocated with PyMem_Malloc and freed
// through the item pointer's container.
struct ListItemBlock {
    Py_ssize_t allocated;
    PyObject* items[1];
};
static_assert(offsetof(ListItemBlock, items) == sizeof(Py_ssize_t), "the items follow the capacity");
#endif

// On 3.13t PyList_New(count) itself cannot be used safely when memory runs
// out: a list taken from the interpreter's free list still points to the
// item block it had before, and when the new block cannot be allocated the
// list is released with that stale block and size, which frees the block a
// second time and crashes.  So on that build a list is made empty (that
// path allocates no block and cannot fail half-way) and given a block of
// our own in the interpreter's layout; a failure releases only the empty
// list.  Other builds clear the item pointer before releasing a list on
// that path and take the public calls.
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
// An empty list given a block of `count` slots: copied from `items`, which
// it then holds, or cleared when `items` is null.
inline PyObject* list_with_block(Py_ssize_t count, PyObject* const* items) noexcept {
    PyObject* const list = PyList_New(0);
    if (!list || count == 0) return list;
    if (size_t(count) > (PY_SSIZE_T_MAX - sizeof(ListItemBlock)) / sizeof(PyObject*)) {
        Py_DECREF(list);
        return PyErr_NoMemory();
    }
    auto* const block = static_cast<ListItemBlock*>(
        interpreter_mem_malloc(offsetof(ListItemBlock, items) + size_t(count) * sizeof(PyObject*)));
    if (!block) {
        Py_DECREF(list);
        return PyErr_NoMemory();
    }
    block->allocated = count;
    if (items) memcpy(block->items, items, size_t(count) * sizeof(PyObject*));
    else memset(block->items, 0, size_t(count) * sizeof(PyObject*));
    // The list is new and ours alone: plain stores, no other thread reads it.
    auto* const op = reinterpret_cast<PyListObject*>(list);
    op->ob_item = block->items;
    op->allocated = count;
    Py_SET_SIZE(list, count);
    return list;
}
#endif

// A new list of `count` empty (null) slots, to be filled with
// PyList_SET_ITEM before anyone else sees it: PyList_New(count)'s contract.
inline PyObject* list_new(Py_ssize_t count) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
    return list_with_block(count, nullptr);
#else
    return PyList_New(count);
#endif
}

// A new list that takes over the `count` references at `items`; on failure
// they stay the caller's.  On 3.13t the block is filled in one copy, with
// no clearing first.
inline PyObject* list_from_items(PyObject* const* items, Py_ssize_t count) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
    return list_with_block(count, items);
#else
    PyObject* const list = PyList_New(count);
    if (!list) return nullptr;
    // The list is new and no other thread can see it yet: plain stores.
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(list, i, items[i]);
    return list;
#endif
}

#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
// 3.13's default build only: gives the empty list `list`, which nothing else
// has seen, the `count` references at `items`, in one block from PyMem (the
// allocator and layout that list uses: a plain array of item pointers).
// Used to fill a list made, and tracked by the collector, earlier; the
// public route (PyList_Append per item) resizes and re-checks per item.
#define QUELT_HAVE_LIST_ADOPT 1
inline bool list_adopt_items(PyObject* list, PyObject* const* items, Py_ssize_t count) noexcept {
    PyObject** const block =
        size_t(count) <= PY_SSIZE_T_MAX / sizeof(PyObject*)  // PyMem_New's bound
            ? static_cast<PyObject**>(interpreter_mem_malloc(size_t(count) * sizeof(PyObject*)))
            : nullptr;
    if (!block) {
        PyErr_NoMemory();
        return false;
    }
    memcpy(block, items, size_t(count) * sizeof(PyObject*));
    auto* const op = reinterpret_cast<PyListObject*>(list);
    op->ob_item = block;
    op->allocated = count;
    Py_SET_SIZE(list, count);
    return true;
}
#endif

// ---- dicts -----------------------------------------------------------------

#if PY_VERSION_HEX < 0x030E0000
// 3.13 only: a dictionary's entries read in place.  PyDict_Next is a call
// per entry, with the type test and both table layouts behind it; the
// encoder's walks take about an eighth of their time in it on documents
// of small objects.  The layouts mirrored are those of 3.13's
// Include/internal/pycore_dict.h, which extensions cannot include: the head
// of the keys object, then its index table of 2^log2IndexBytes bytes, then
// its entries.
#define QUELT_HAVE_DICT_ENTRIES 1

struct DictKeysHead {
    Py_ssize_t refcnt;
    uint8_t log2Size;
    uint8_t log2IndexBytes;
    uint8_t kind;  // kDictKeysGeneral, or str keys (combined or split)
#ifdef Py_GIL_DISABLED
    PyMutex mutex;
#endif
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entryCount;  // entries in use or removed, in insertion order
};
static_assert(sizeof(DictKeysHead) == 4 * sizeof(Py_ssize_t), "the index table follows the head");
#ifdef Py_GIL_DISABLED
static_assert(sizeof(PyMutex) == 1, "the mutex fits beside the kind");
#endif
inline constexpr uint8_t kDictKeysGeneral = 0;

// Entries of tables whose keys are all str, and of any other table.
struct DictStrEntry {
    PyObject* key;
    PyObject* value;  // null when the entry was removed
};
struct DictEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;  // null when the entry was removed
};

// The entry of `Entry`s at or after *position that is in use.
template <typename Entry>
inline bool dict_next_entry(const char* entries, Py_ssize_t count, Py_ssize_t* position, PyObject** key,
                            PyObject** value) noexcept {
    const auto* const table = reinterpret_cast<const Entry*>(entries);
    Py_ssize_t at = *position;
    if (at < 0) return false;
    while (at < count && !table[at].value) ++at;
    if (at >= count) return false;
    *key = table[at].key;
    *value = table[at].value;
    *position = at + 1;
    return true;
}
#endif

#if PY_VERSION_HEX < 0x030E0000
// 3.13 only: the function behind PyDict_SetItem, which takes over the
// references to key and value (it releases them itself when it fails or
// the key is there already).  Exported (PyAPI_FUNC) but declared only in
// the internal headers, which extensions cannot include.
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_Take2(PyDictObject* dict, PyObject* key, PyObject* value);
#endif

// Stores `value` under `key` in `dict`, an exact dict, taking over both
// references on every path; -1 with an exception set on failure.  The
// decoder stores each member it made this way.  PyDict_SetItem would take
// references of its own, which the caller then releases: four reference
// counts changed, each testing for immortality, per member; on 3.13 none.
inline int dict_set_item_taking(PyObject* dict, PyObject* key, PyObject* value) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_SetItem_Take2(reinterpret_cast<PyDictObject*>(dict), key, value);
#else
    const int result = PyDict_SetItem(dict, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return result;
#endif
}

// PyDict_Next's contract, for an exact dict or a subclass: the next entry
// at or after *position (borrowed references), or false at the end; the
// position is checked against the table as it is now, so a dictionary
// changed between calls is never read past its end.  The caller holds the
// dictionary's critical section on the free-threaded build, so no other
// thread changes the table while it is read (PyDict_Next needs the same).
// Split tables (objects' attribute dictionaries) keep their order
// elsewhere and go through PyDict_Next.
inline bool dict_next(PyObject* dict, Py_ssize_t* position, PyObject** key, PyObject** value) noexcept {
#if defined(QUELT_HAVE_DICT_ENTRIES)
    const auto* const op = reinterpret_cast<const PyDictObject*>(dict);
    if (op->ma_values) return PyDict_Next(dict, position, key, value);
    const auto* const keys = reinterpret_cast<const DictKeysHead*>(op->ma_keys);
    const Py_ssize_t count = keys->entryCount;
    const char* const entries = reinterpret_cast<const char*>(keys + 1) + (size_t(1) << keys->log2IndexBytes);
    if (keys->kind != kDictKeysGeneral) return dict_next_entry<DictStrEntry>(entries, count, position, key, value);
    return dict_next_entry<DictEntry>(entries, count, position, key, value);
#else
    return PyDict_Next(dict, position, key, value);
#endif
}

// Calls visit(key, value) with each entry in insertion order (borrowed
// references) until it returns false.  For a caller that reads the whole
// table at once and runs no code meanwhile: on 3.13 a combined table is
// read in one loop, with its layout found once, where dict_next finds it
// again for every entry.  The caller holds the dictionary's critical
// section on the free-threaded build, as for dict_next.
template <typename Visit>
inline void dict_for_each(PyObject* dict, Visit&& visit) noexcept {
#if defined(QUELT_HAVE_DICT_ENTRIES)
    const auto* const op = reinterpret_cast<const PyDictObject*>(dict);
    if (!op->ma_values) {
        const auto* const keys = reinterpret_cast<const DictKeysHead*>(op->ma_keys);
        const Py_ssize_t count = keys->entryCount;
        const char* const entries = reinterpret_cast<const char*>(keys + 1) + (size_t(1) << keys->log2IndexBytes);
        const auto each = [&](const auto* table) {
            for (Py_ssize_t at = 0; at < count; ++at)
                if (table[at].value && !visit(table[at].key, table[at].value)) return;
        };
        if (keys->kind != kDictKeysGeneral) each(reinterpret_cast<const DictStrEntry*>(entries));
        else each(reinterpret_cast<const DictEntry*>(entries));
        return;
    }
#endif
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!visit(key, value)) return;
}

// ---- str -------------------------------------------------------------------

// The characters of a str made by PyUnicode_New(length, 127), which is
// compact ASCII: right after its PyASCIIObject header, in every version.
// PyUnicode_DATA finds them there too, after testing the str's kind and
// form, which are known here.
inline char* ascii_str_chars(PyObject* str) noexcept {
    return reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(str) + 1);
}

// Shortens a compact ASCII str that nobody else has seen and whose hash is
// unset to its first `length` characters, in place, with the NUL after
// them.  All versions through 3.15 keep the length in PyASCIIObject.  The
// public alternative, PyUnicode_Resize, reallocates the block to the new
// size: see the output buffer for why the block is kept at its size.
inline void ascii_str_shorten(PyObject* str, Py_ssize_t length) noexcept {
    reinterpret_cast<PyASCIIObject*>(str)->length = length;
    ascii_str_chars(str)[length] = 0;
}

// ---- bytearray -------------------------------------------------------------

// A bytearray (or subclass) exported through bytearray's own buffer slot,
// so that a subclass's __buffer__/__release_buffer__ (user code, free to
// return any memory) is not called.  PyObject_GetBuffer would call them.
// The slots are public members of the public type object; calling them
// directly is what the interpreter itself does for an exact bytearray.
inline int bytearray_export(PyObject* obj, Py_buffer* view) noexcept {
    return PyByteArray_Type.tp_as_buffer->bf_getbuffer(obj, view, PyBUF_SIMPLE);
}
inline void bytearray_release(PyObject* obj, Py_buffer* view) noexcept {
    PyByteArray_Type.tp_as_buffer->bf_releasebuffer(obj, view);
}

}  // namespace cpython
