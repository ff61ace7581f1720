// Argument parsing for the entry functions, which the interpreter calls
// with the vectorcall convention (METH_FASTCALL | METH_KEYWORDS): the
// positional arguments as an array, then the keyword values, with their
// names in a tuple.  Nothing is packed into a tuple or a dictionary, and a
// call with positional arguments alone tests one count.  The error texts
// follow the interpreter's own for functions written in C.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>

// What a function takes: `names[0 .. count)` in order; the first
// `positionalMax` may be given by position; the first `required` must be
// given (by position or by name).
struct ParameterList {
    const char* function;  // for messages: "loads"
    const char* const* names;
    const uint8_t* nameLengths;  // strlen of each name (name_lengths)
    Py_ssize_t count;
    Py_ssize_t positionalMax;
    Py_ssize_t required;
    size_t internedAt = 0;  // where the names start in a table of interned ones
};

// Stores each of `params.names`, interned, in `table` from
// `params.internedAt` on; false with an exception set.  What a slot holds
// already is kept (the names of two functions that share them).
inline bool intern_parameter_names(const ParameterList& params, PyObject** table) noexcept {
    PyObject** const slots = table + params.internedAt;
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        if (slots[i]) continue;
        slots[i] = PyUnicode_InternFromString(params.names[i]);
        if (!slots[i]) return false;
    }
    return true;
}

// The lengths of `names`, made when the module is compiled.
template <size_t N>
constexpr std::array<uint8_t, N> name_lengths(const char* const (&names)[N]) {
    std::array<uint8_t, N> lengths{};
    for (size_t i = 0; i < N; ++i) {
        size_t length = 0;
        while (names[i][length] != '\0') ++length;
        lengths[i] = static_cast<uint8_t>(length);
    }
    return lengths;
}

// Matches the call's arguments to `params`, storing a borrowed reference to
// each given argument in `out[i]` (null for one not given; `out` holds
// `params.count` slots, cleared here).  `internedNames` is the table that
// intern_parameter_names filled, or null.  `positional` holds `positionalCount`
// arguments; `keywordValues` the values named by `keywordNames` (a tuple of
// str, or null).  False with TypeError set on any mismatch.  The references
// stay valid for the call: the caller's frame holds every argument.
[[gnu::noinline]] inline bool parse_arguments(const ParameterList& params, PyObject* const* internedNames,
                                              PyObject* const* positional, Py_ssize_t positionalCount,
                                              PyObject* const* keywordValues, PyObject* keywordNames,
                                              PyObject** out) noexcept {
    for (Py_ssize_t i = 0; i < params.count; ++i) out[i] = nullptr;
    PyObject* const* const interned = internedNames ? internedNames + params.internedAt : nullptr;
    if (positionalCount > params.positionalMax) {
        if (params.positionalMax == params.count) {
            PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", params.function,
                         params.positionalMax, params.positionalMax == 1 ? "" : "s", positionalCount);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)",
                         params.function, params.required == params.positionalMax ? "exactly" : "at most",
                         params.positionalMax, params.positionalMax == 1 ? "" : "s", positionalCount);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < positionalCount; ++i) out[i] = positional[i];

    const Py_ssize_t keywordCount = keywordNames ? PyTuple_GET_SIZE(keywordNames) : 0;
    for (Py_ssize_t k = 0; k < keywordCount; ++k) {
        PyObject* const name = PyTuple_GET_ITEM(keywordNames, k);
        Py_ssize_t slot = -1;
        if (interned) {
            for (Py_ssize_t i = 0; i < params.count; ++i) {
                if (interned[i] == name) {
                    slot = i;
                    break;
                }
            }
        }
        // Any other str (a name from a ** dictionary, say) is matched by its
        // text.  The interpreter makes every keyword name a str.  Every
        // parameter name is ASCII, so a name can match only when it is
        // compact ASCII of the same length.
        if (slot < 0 && PyUnicode_IS_COMPACT_ASCII(name)) {
            const char* const text = static_cast<const char*>(PyUnicode_DATA(name));
            const size_t length = size_t(PyUnicode_GET_LENGTH(name));
            for (Py_ssize_t i = 0; i < params.count; ++i) {
                if (params.nameLengths[i] == length && memcmp(params.names[i], text, length) == 0) {
                    slot = i;
                    break;
                }
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", params.function, name);
            return false;
        }
        if (slot < params.positionalMax && slot < positionalCount) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                         params.function, params.names[slot], slot + 1);
            return false;
        }
        // A name cannot come twice: the interpreter refuses that call.
        out[slot] = keywordValues[k];
    }
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", params.function,
                         params.names[i], i + 1);
            return false;
        }
    }
    return true;
}

// A flag given as any object, judged by its truth as the interpreter's "p"
// format does: false when the object's __bool__ raises.
inline bool flag_argument(PyObject* given, bool fallback, bool* value) noexcept {
    if (!given) {
        *value = fallback;
        return true;
    }
    if (given == Py_True || given == Py_False) {  // the common flags, without a call
        *value = given == Py_True;
        return true;
    }
    const int truth = PyObject_IsTrue(given);
    if (truth < 0) return false;
    *value = truth != 0;
    return true;
}
