// What the module frame and the codec share: the per-module state record and
// the entry functions that the module's method table calls.
#pragma once

// Every source and header that uses the interpreter includes Python.h before
// anything else: its pyconfig.h defines the feature macros (_POSIX_C_SOURCE,
// _XOPEN_SOURCE) that the C library's headers read, and a system header seen
// first would have set them already, to other values under newer C libraries.
// The files that build without the interpreter (the escapers, the transcoder,
// the number door) include none of its headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Slots of the decoder's table of object keys kept across calls, and of
// the encoder's table of the written form of keys.
inline constexpr size_t kSharedKeySlots = 512;  // a power of two
// Each key may take any slot of the set of kSharedKeyWays where it falls.
inline constexpr size_t kSharedKeyWays = 4;
static_assert((kSharedKeyWays & (kSharedKeyWays - 1)) == 0 && kSharedKeyWays <= kSharedKeySlots,
              "a set is the slots whose index differs in the low bits only");

// The parameter names of dumps() and dump(), then of loads(), then of
// load(), interned: where each function's names start, and how many slots
// they take in all.
inline constexpr size_t kDumpsNamesAt = 0;
inline constexpr size_t kLoadsNamesAt = 10;
inline constexpr size_t kLoadNamesAt = 12;
inline constexpr size_t kParameterNameSlots = 14;

// A dictionary key as the encoder writes it, whatever the options: an exact
// str of 1 to 48 printable ASCII characters that no option escapes (no
// quote, backslash, '/', '&', '<' or '>').  Made once, never changed, and
// released with the module.
struct SharedKeyText {
    PyObject* key;  // a strong reference: the address stays this key's
    uint8_t length;
    char text[48];  // the characters, without quotes
};

// One per module object (one per interpreter that imports quelt), owned by
// the module and released by its garbage-collector hooks.  Its objects are
// written only by module execution and teardown, so every call may read
// them without a lock; the two key tables are filled by calls, each slot
// once, by compare-and-swap (see below).
struct module_state {
    // quelt.JSONDecodeError: the type the decoder raises.
    PyObject* json_decode_error;
    // The interned parameter names (see kDumpsNamesAt): the interpreter
    // interns the keyword names that a call's code spells out, so that a
    // keyword is matched by its address, as a rule without reading its text.
    PyObject* parameter_names[kParameterNameSlots];
    // decimal.Decimal, or null when `decimal` could not be imported.
    PyObject* decimal_type;
    // Short ASCII object keys that earlier calls decoded, by a hash of their
    // bytes (a key takes the first free slot of its set of kSharedKeyWays),
    // so that a service parsing documents of one shape makes and hashes
    // each key once.  A slot is filled once, by compare-and-swap
    // from null, and then never changes until the module is cleared: any
    // thread may read it (an acquire load) and take a reference to what it
    // holds, which the slot's own reference keeps alive.  On the
    // free-threaded build the keys are interned, hence immortal there, so
    // that threads sharing them do not contend on their reference counts.
    PyObject* shared_keys[kSharedKeySlots];
    // The encoder's keys, by their address, filled and read as shared_keys
    // is: once per slot, by compare-and-swap from null.  Keys that documents
    // repeat across calls (the same str objects, as the decoder's table or
    // a program's literals make them) are then one copy each.
    SharedKeyText* shared_key_texts[kSharedKeySlots];
};

// The message of a failed allocation of a codec's own buffers (the
// decoder's scratch and value stack, the encoder's output), whichever
// exception carries it.
inline constexpr char kErrNoMemory[] = "Could not reserve memory block";

// The state of the module that a call came through.  The entry functions
// receive that module as their first argument.
inline module_state* module_state_of(PyObject* module) noexcept {
    return static_cast<module_state*>(PyModule_GetState(module));
}

// The entry functions, called with the vectorcall convention
// (METH_FASTCALL | METH_KEYWORDS): the module, the positional arguments
// followed by the keyword values, their count (PyVectorcall_NARGS), and the
// keyword names (a tuple of str, or null).
PyObject* quelt_loads(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* quelt_load(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* quelt_dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* quelt_dump(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

// Store the interned names of the encoder's and the decoder's parameters
// in the module state; false with an exception set.  For module execution.
bool intern_encode_parameter_names(module_state* state) noexcept;
bool intern_decode_parameter_names(module_state* state) noexcept;
