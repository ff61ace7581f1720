// The module frame: definition, method table, per-module state and its
// garbage-collector hooks, and PyInit_quelt.  No codec logic lives here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "codec/codec.h"

#include <utility>

#include "codec/arguments.h"
#include "codec/owned_ref.h"

// ---- docstrings ------------------------------------------------------------

#define QUELT_ENCODE_OPTIONS_DOC                                                 \
    " Use ensure_ascii=false to output UTF-8. Set encode_html_chars=True to "   \
    "encode < > & as unicode escape sequences. Set escape_forward_slashes=False " \
    "to prevent escaping / characters.Set allow_nan=False to raise an exception " \
    "when NaN or Infinity would be serialized.Set reject_bytes=True to raise "  \
    "TypeError on bytes."

// Each docstring starts with the function's signature, which inspect reads
// (the interpreter strips it from __doc__): "$module" stands for the module
// that the function receives as its first argument.
#define QUELT_ENCODE_OPTIONS_SIGNATURE                                           \
    "ensure_ascii=True, encode_html_chars=False, escape_forward_slashes=True, "  \
    "sort_keys=False, indent=0, allow_nan=True, reject_bytes=True, default=None, " \
    "separators=None)\n--\n\n"

// encode and decode are dumps and loads under a second name (the same
// function objects, added by module_exec).
#define QUELT_DUMPS_DOC(name)                      \
    name "($module, /, obj, " QUELT_ENCODE_OPTIONS_SIGNATURE \
    "Converts arbitrary object recursively into JSON." QUELT_ENCODE_OPTIONS_DOC
#define QUELT_LOADS_DOC(name) \
    name "($module, /, obj, *, strict=False)\n--\n\nConverts JSON as string to dict object structure."

static const char g_dumpsDoc[] = QUELT_DUMPS_DOC("dumps");
static const char g_loadsDoc[] = QUELT_LOADS_DOC("loads");
static const char g_dumpDoc[] =
    "dump($module, obj, fp, /, *, " QUELT_ENCODE_OPTIONS_SIGNATURE
    "Converts arbitrary object recursively into JSON file." QUELT_ENCODE_OPTIONS_DOC;
static const char g_loadDoc[] =
    "load($module, fp, /, *, strict=False)\n--\n\nConverts JSON as file to dict object structure.";

static const char g_moduleDoc[] =
    "Fast, strict JSON encoder and decoder.\n\n"
    "dumps()/encode() and dump() write Python objects as JSON text; loads()/decode()\n"
    "and load() read JSON text from str, bytes or bytearray. Malformed input raises\n"
    "JSONDecodeError, a subclass of json.JSONDecodeError (and so of ValueError)\n"
    "carrying msg, doc, pos, lineno and colno.";

// ---- method table ----------------------------------------------------------

#define QUELT_METHOD(name, fn, doc) \
    { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), \
      METH_FASTCALL | METH_KEYWORDS, doc }

static PyMethodDef queltMethods[] = {
    QUELT_METHOD("dumps", quelt_dumps, g_dumpsDoc),
    QUELT_METHOD("loads", quelt_loads, g_loadsDoc),
    QUELT_METHOD("dump", quelt_dump, g_dumpDoc),
    QUELT_METHOD("load", quelt_load, g_loadDoc),
    {nullptr, nullptr, 0, nullptr},
};

// ---- per-module state hooks ------------------------------------------------

static int module_traverse(PyObject* module, visitproc visit, void* arg) {
    module_state* state = module_state_of(module);
    Py_VISIT(state->json_decode_error);
    Py_VISIT(state->decimal_type);
    return 0;
}

static int module_clear(PyObject* module) {
    module_state* state = module_state_of(module);
    // Py_CLEAR nulls each field before the release, so nothing sees a dead
    // pointer.
    Py_CLEAR(state->json_decode_error);
    Py_CLEAR(state->decimal_type);
    for (PyObject*& name : state->parameter_names) Py_CLEAR(name);
    // No call is running: each one holds the module through its method.
    for (PyObject*& key : state->shared_keys) Py_CLEAR(key);
    for (SharedKeyText*& entry : state->shared_key_texts) {
        if (!entry) continue;
        Py_DECREF(entry->key);  // an exact str: its release runs no user code
        PyMem_Free(entry);
        entry = nullptr;
    }
    return 0;
}

static void module_free(void* module) {
    module_clear(static_cast<PyObject*>(module));
}

// ---- module execution --------------------------------------------------------

// The Decimal class, or null with no error pending.  A missing `decimal`
// module, or one without a `Decimal` attribute, only means that no object
// will be recognised as a Decimal; neither stops the import.
static PyObject* import_decimal_type() {
    PyObject* decimal = PyImport_ImportModule("decimal");
    if (!decimal) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* decimal_type = PyObject_GetAttrString(decimal, "Decimal");
    Py_DECREF(decimal);
    if (!decimal_type) PyErr_Clear();
    return decimal_type;
}

// ---- JSONDecodeError ---------------------------------------------------------

// JSONDecodeError.__init__(self, msg, doc=None, pos=None).  Unlike json's,
// the message is the exception's only argument, so str() and args are the
// plain message; the position is in the attributes alone.  Given a
// document and a position, lineno and colno are counted as json counts them
// (characters of a str, bytes of bytes); the decoder sets all five itself.
static PyObject* decode_error_init(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"self", "msg", "doc", "pos"};
    static constexpr auto kNameLengths = name_lengths(kNames);
    static const ParameterList kParameters{"JSONDecodeError.__init__", kNames, kNameLengths.data(), 4, 4, 2};
    PyObject* given[4];
    if (!parse_arguments(kParameters, nullptr, args, PyVectorcall_NARGS(nargsf), args + PyVectorcall_NARGS(nargsf),
                         kwnames, given))
        return nullptr;
    PyObject* const self = given[0];
    PyObject* const msg = given[1];
    PyObject* const doc = given[2] ? given[2] : Py_None;
    PyObject* const pos = given[3] ? given[3] : Py_None;
    OwnedRef plainArgs(PyTuple_Pack(1, msg));
    if (!plainArgs) return nullptr;
    PyException_SetArgs(self, plainArgs.get());

    OwnedRef lineno(Py_NewRef(Py_None));
    OwnedRef colno(Py_NewRef(Py_None));
    if (doc != Py_None && pos != Py_None) {
        OwnedRef newline(PyUnicode_Check(doc) ? PyUnicode_FromString("\n") : PyBytes_FromString("\n"));
        if (!newline) return nullptr;
        OwnedRef zero(PyLong_FromLong(0));
        if (!zero) return nullptr;
        OwnedRef before(PyObject_CallMethod(doc, "count", "OOO", newline.get(), zero.get(), pos));
        OwnedRef one(PyLong_FromLong(1));
        if (!before || !one) return nullptr;
        lineno.reset(PyNumber_Add(before.get(), one.get()));
        OwnedRef lastNewline(PyObject_CallMethod(doc, "rfind", "OOO", newline.get(), zero.get(), pos));
        if (!lineno || !lastNewline) return nullptr;
        colno.reset(PyNumber_Subtract(pos, lastNewline.get()));
        if (!colno) return nullptr;
    }
    if (PyObject_SetAttrString(self, "msg", msg) < 0 || PyObject_SetAttrString(self, "doc", doc) < 0 ||
        PyObject_SetAttrString(self, "pos", pos) < 0 || PyObject_SetAttrString(self, "lineno", lineno.get()) < 0 ||
        PyObject_SetAttrString(self, "colno", colno.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef g_decodeErrorInit = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decode_error_init)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// quelt.JSONDecodeError: a subclass of json.JSONDecodeError, so that code
// written for json catches it, with the __init__ above.  Pickling (which
// multiprocessing uses to send exceptions) takes BaseException's way: the
// class called with the plain message, then the attributes restored from
// the instance's dict; json's own way would call json's __init__ form.
static PyObject* make_decode_error_type() {
    OwnedRef json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    OwnedRef base(PyObject_GetAttrString(json.get(), "JSONDecodeError"));
    if (!base) return nullptr;
    OwnedRef members(PyDict_New());
    if (!members) return nullptr;
    OwnedRef initFunction(PyCFunction_New(&g_decodeErrorInit, nullptr));
    if (!initFunction) return nullptr;
    OwnedRef init(PyInstanceMethod_New(initFunction.get()));
    OwnedRef reduce(PyObject_GetAttrString(PyExc_BaseException, "__reduce__"));
    if (!init || !reduce || PyDict_SetItemString(members.get(), "__init__", init.get()) < 0 ||
        PyDict_SetItemString(members.get(), "__reduce__", reduce.get()) < 0)
        return nullptr;
    return PyErr_NewException("quelt.JSONDecodeError", base.get(), members.get());
}

// Runs once for every module object the interpreter makes (once per
// interpreter that imports quelt).  On failure the interpreter releases the
// module, and module_clear releases what was stored so far.
static int module_exec(PyObject* module) {
    module_state* state = module_state_of(module);
    if (PyModule_AddStringConstant(module, "__version__", "6.0.0") < 0) return -1;

    state->decimal_type = import_decimal_type();
    if (!intern_encode_parameter_names(state) || !intern_decode_parameter_names(state)) return -1;

    state->json_decode_error = make_decode_error_type();
    if (!state->json_decode_error) return -1;
    // PyModule_AddObjectRef takes a reference of its own; the state keeps one.
    if (PyModule_AddObjectRef(module, "JSONDecodeError", state->json_decode_error) < 0) return -1;

    // encode and decode are the same functions as dumps and loads.
    for (const auto& [alias, name] : {std::pair{"encode", "dumps"}, std::pair{"decode", "loads"}}) {
        OwnedRef function(PyObject_GetAttrString(module, name));
        if (!function || PyModule_AddObjectRef(module, alias, function.get()) < 0) return -1;
    }
    return 0;
}

// Each call's state is its own (a record in its frame, and heap blocks that
// only it sees and that it releases before it returns), the nesting bound
// shared by nested calls is the thread's own stack, and the module state is
// written only by module_exec and teardown: so the module needs no GIL and
// may be imported by interpreters that have their own.
static PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},  // read by the free-threaded build only
    {0, nullptr},
};

static PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "quelt",
    g_moduleDoc,
    sizeof(module_state),
    queltMethods,
    moduleSlots,
    module_traverse,
    module_clear,
    module_free,
};

PyMODINIT_FUNC PyInit_quelt(void) {
    return PyModuleDef_Init(&moduledef);
}
