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

// One per module object (one per interpreter that imports quelt), owned by
// the module and released by its garbage-collector hooks.  Written only by
// module execution and teardown, so every call may read it without a lock.
// Slots of the decoder's table of object keys kept across calls.
inline constexpr size_t kSharedKeySlots = 512;  // a power of two

struct module_state {
    // quelt.JSONDecodeError: the type the decoder raises.
    PyObject* json_decode_error;
    // decimal.Decimal, or null when `decimal` could not be imported.
    PyObject* decimal_type;
    // Short ASCII object keys that earlier calls decoded, by a hash of their
    // bytes, so that a service parsing documents of one shape makes and
    // hashes each key once.  A slot is filled once, by compare-and-swap
    // from null, and then never changes until the module is cleared: any
    // thread may read it (an acquire load) and take a reference to what it
    // holds, which the slot's own reference keeps alive.  On the
    // free-threaded build the keys are interned, hence immortal there, so
    // that threads sharing them do not contend on their reference counts.
    PyObject* shared_keys[kSharedKeySlots];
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
