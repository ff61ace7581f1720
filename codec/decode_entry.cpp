// The decoder's entry points, loads() and load(): what they accept and how
// they read it, the run of the parser over the whole input, and the error a
// malformed document raises, with its position.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "codec/decode.h"

#include <algorithm>

#include "codec/arguments.h"
#include "codec/codec.h"
#include "codec/cpython_internals.h"
#include "codec/decode_scan.h"
#include "codec/decode_strict.h"
#include "codec/file_method.h"
#include "codec/nesting.h"
#include "codec/owned_ref.h"

namespace {

// ---- input -------------------------------------------------------------------

// The text of loads()'s argument, and whatever keeps it alive: UTF-8 bytes
// (`kind` 0) or a str's storage (`kind` is its PyUnicode kind, `size` counts
// its code points).  Every source guarantees a NUL unit right after the
// last one, placed there by the interpreter's own str, bytes or bytearray
// code, never by a buffer that user code exported.
struct InputText {
    const void* data = nullptr;
    Py_ssize_t size = 0;
    int kind = 0;
    // A bytearray (or subclass) exported through bytearray's own buffer
    // functions; null when none is held.
    PyObject* exporter = nullptr;
    Py_buffer view;  // filled, and read, only when `exporter` is set
    bool mutableBytes = false;  // a bytearray

    InputText() = default;
    InputText(const InputText&) = delete;
    InputText& operator=(const InputText&) = delete;
    ~InputText() {
        if (exporter) {
            // Released through bytearray's own function, as it was acquired
            // (PyBuffer_Release would call a subclass's __release_buffer__),
            // under the same lock: see acquire_input.
            Py_BEGIN_CRITICAL_SECTION(exporter);
            cpython::bytearray_release(exporter, &view);
            Py_END_CRITICAL_SECTION();
            Py_CLEAR(view.obj);
        }
    }
};

// Classifies loads()'s argument and points `input` at its text.  No user
// code runs here: a subclass may define __buffer__ and export any memory it
// likes (a shorter view, with no NUL after it), so bytes and bytearray
// subclasses are read from their own storage, and str comes first so that a
// str subclass with a __buffer__ is still a str.
bool acquire_input(PyObject* obj, InputText* input) noexcept {
    PyTypeObject* const type = Py_TYPE(obj);
    // A str is immutable and the caller's argument keeps it alive.  A
    // compact ASCII one is its own UTF-8 and is read like bytes; any other
    // is read from its storage, whatever its kind (a subclass's storage is a
    // block of its own, also NUL-terminated).
    if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
        input->data = PyUnicode_DATA(obj);
        input->size = PyUnicode_GET_LENGTH(obj);
        input->kind = PyUnicode_IS_COMPACT_ASCII(obj) ? 0 : PyUnicode_KIND(obj);
        return true;
    }
    if (PyType_HasFeature(type, Py_TPFLAGS_BYTES_SUBCLASS)) {
        input->data = PyBytes_AS_STRING(obj);
        input->size = PyBytes_GET_SIZE(obj);
        return true;
    }
    if (PyByteArray_Check(obj)) {
        // The export is what stops the interpreter from resizing the
        // bytearray while it is read (a resize of an exported bytearray
        // fails), so the NUL that bytearray keeps after its contents stays
        // where it is.  Another thread may still rewrite the contents; the
        // parser allows for that (Decoder.inputMutable).  On 3.13t the
        // interpreter does not make the export check and a resize on another
        // thread atomic: such a resize during loads is the caller's race.
        // bytearray counts its exports without a lock of its own on 3.13t:
        // two loads() of one bytearray on two threads could lose a count,
        // and the bytearray could then be resized under the other parse.
        // The object's critical section orders quelt's own exports.
        int exported;
        Py_BEGIN_CRITICAL_SECTION(obj);
        exported = cpython::bytearray_export(obj, &input->view);
        Py_END_CRITICAL_SECTION();
        if (exported < 0) return false;
        input->exporter = obj;
        input->mutableBytes = true;
        input->data = input->view.buf;
        input->size = input->view.len;
        return true;
    }
    // Any other exporter of a buffer is refused without asking it for one.
    if (PyObject_CheckBuffer(obj)) {
        PyErr_SetString(PyExc_TypeError,
                        kErrArbitraryBytes);
        return false;
    }
    PyErr_SetString(PyExc_TypeError, kErrExpectedInput);
    return false;
}

// ---- errors ------------------------------------------------------------------

// Where the document went wrong, as json reports it: `pos` counts characters
// for a str (a unit of its storage, or a byte of an ASCII one) and bytes for
// bytes and bytearray; lines and columns start at 1.  `offset` is in units.
template <typename Unit>
void locate(const Unit* data, Py_ssize_t offset, Py_ssize_t* pos, Py_ssize_t* lineno,
            Py_ssize_t* colno) noexcept {
    *pos = offset;
    *lineno = 1;
    *colno = 1;
    for (Py_ssize_t i = 0; i < offset; ++i) {
        if (data[i] == '\n') {
            ++*lineno;
            *colno = 1;
        } else {
            ++*colno;
        }
    }
}

// Raises `type` with `message` as its only argument (so str() and args are
// the plain message) and the attributes that users of json know: msg, doc,
// pos, lineno and colno.  `offset` is the unit where the document went
// wrong, clamped to the input.  Error path only.
[[gnu::noinline]] void raise_decode_error(PyObject* type, const char* message, PyObject* doc,
                                          const InputText& input, Py_ssize_t offset) noexcept {
    offset = std::clamp<Py_ssize_t>(offset, 0, input.size);
    Py_ssize_t pos = 0, lineno = 1, colno = 1;
    switch (input.kind) {
    case PyUnicode_2BYTE_KIND:
        locate(static_cast<const Py_UCS2*>(input.data), offset, &pos, &lineno, &colno);
        break;
    case PyUnicode_4BYTE_KIND:
        locate(static_cast<const Py_UCS4*>(input.data), offset, &pos, &lineno, &colno);
        break;
    default:  // bytes, or a str of one-byte units
        locate(static_cast<const unsigned char*>(input.data), offset, &pos, &lineno, &colno);
        break;
    }
    OwnedRef text(PyUnicode_FromString(message));
    if (!text) return;
    OwnedRef error(PyObject_CallOneArg(type, text.get()));
    if (!error) return;
    OwnedRef posObj(PyLong_FromSsize_t(pos));
    OwnedRef linenoObj(PyLong_FromSsize_t(lineno));
    OwnedRef colnoObj(PyLong_FromSsize_t(colno));
    if (!posObj || !linenoObj || !colnoObj) return;
    if (PyObject_SetAttrString(error.get(), "msg", text.get()) < 0 ||
        PyObject_SetAttrString(error.get(), "doc", doc) < 0 ||
        PyObject_SetAttrString(error.get(), "pos", posObj.get()) < 0 ||
        PyObject_SetAttrString(error.get(), "lineno", linenoObj.get()) < 0 ||
        PyObject_SetAttrString(error.get(), "colno", colnoObj.get()) < 0)
        return;
    PyErr_SetObject(type, error.get());
}

// ---- the run -----------------------------------------------------------------

// Parses the whole input, read as `Input`, and returns the value or raises.
template <typename Input>
PyObject* run_decoder(PyObject* module, PyObject* obj, const InputText& input, bool strict) noexcept {
    using Unit = typename Input::Unit;
    const Unit* const data = static_cast<const Unit*>(input.data);
    uint32_t scratch[kInlineScratchSlots];
    Decoder<Input> ds{};
    // The module state lives as long as the module, which the method object
    // holding this function keeps alive during the call.
    module_state* const state = module_state_of(module);
    ds.sharedKeys = state->shared_keys;
    ds.start = data;
    ds.end = data + input.size;
    ds.escStart = scratch;
    ds.escEnd = scratch + kInlineScratchSlots;
    ds.inputMutable = input.mutableBytes;
    ds.strict = strict;
    ds.stackFloor = thread_stack_floor();
    if (!stack_has_room(ds.stackFloor, kNestingContext)) return nullptr;

    DecoderResources<Input> resources(&ds);
    OwnedRef result;
    if (strict && starts_with_byte_order_mark<Input>(ds.start, ds.end))
        fail(&ds, kErrStrictByteOrderMark, ds.start);
    else
        result.reset(decode_any(&ds));

    if (!ds.errorStr && ds.start < ds.end) {
        ds.start = skip_whitespace(ds.start, ds.end);
        if (ds.start != ds.end && result) {
            result.reset();
            fail(&ds, kErrTrailingData, ds.start);
        }
    }

    // A Python exception raised during the parse wins over a recorded message.
    if (PyErr_Occurred()) return nullptr;
    PyObject* const errorType = state->json_decode_error;
    if (ds.keyNotString) {
        raise_decode_error(errorType, kErrKeyNotStored, obj, input, ds.keyNotStringAt - data);
        return nullptr;
    }
    if (ds.errorStr) {
        raise_decode_error(errorType, ds.errorStr, obj, input, ds.errorAt ? ds.errorAt - data : 0);
        return nullptr;
    }
    return result.release();
}

// Decodes `obj` (a str, bytes or bytearray) whole.
PyObject* decode_document(PyObject* module, PyObject* obj, bool strict) noexcept {
    InputText input;
    if (!acquire_input(obj, &input)) return nullptr;
    switch (input.kind) {
    case PyUnicode_1BYTE_KIND: return run_decoder<StrInput<Py_UCS1>>(module, obj, input, strict);
    case PyUnicode_2BYTE_KIND: return run_decoder<StrInput<Py_UCS2>>(module, obj, input, strict);
    case PyUnicode_4BYTE_KIND: return run_decoder<StrInput<Py_UCS4>>(module, obj, input, strict);
    default: return run_decoder<Utf8Input>(module, obj, input, strict);
    }
}

// loads(obj, *, strict=False) and load(fp, /, *, strict=False): load()
// passes its own keywords on with the text that read() gave.
constexpr const char* g_loadsNames[] = {"obj", "strict"};
constexpr auto g_loadsNameLengths = name_lengths(g_loadsNames);
const ParameterList g_loadsParameters{"loads", g_loadsNames, g_loadsNameLengths.data(), 2, 1, 1, kLoadsNamesAt};
constexpr const char* g_loadNames[] = {"fp", "strict"};
constexpr auto g_loadNameLengths = name_lengths(g_loadNames);
const ParameterList g_loadParameters{"load", g_loadNames, g_loadNameLengths.data(), 2, 1, 1, kLoadNamesAt};
static_assert(kLoadsNamesAt + 2 <= kLoadNamesAt && kLoadNamesAt + 2 <= kParameterNameSlots,
              "the decoder's interned names fit their slots");

PyObject* decode_with_arguments(PyObject* module, const ParameterList& params, PyObject* const* positional,
                                Py_ssize_t positionalCount, PyObject* const* keywordValues,
                                PyObject* keywordNames) noexcept {
    PyObject* given[2];
    // As in dumps(): written once, by module execution.
    PyObject* const* const interned = module_state_of(module)->parameter_names;
    if (!parse_arguments(params, interned, positional, positionalCount, keywordValues, keywordNames, given))
        return nullptr;
    bool strict;
    if (!flag_argument(given[1], false, &strict)) return nullptr;
    return decode_document(module, given[0], strict);
}

}  // namespace

bool intern_decode_parameter_names(module_state* state) noexcept {
    return intern_parameter_names(g_loadsParameters, state->parameter_names) &&
           intern_parameter_names(g_loadParameters, state->parameter_names);
}

// ---- entry points ------------------------------------------------------------

PyObject* quelt_loads(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common call, loads(text), tests one count.
    if (nargs == 1 && !kwnames) return decode_document(module, args[0], false);
    return decode_with_arguments(module, g_loadsParameters, args, nargs, args + nargs, kwnames);
}

PyObject* quelt_load(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "load() takes exactly one positional argument (%zd given)", nargs);
        return nullptr;
    }
    OwnedRef read(file_method(args[0], "read"));
    if (!read) return nullptr;
    OwnedRef content(PyObject_CallNoArgs(read.get()));
    if (!content) return nullptr;
    read.reset();
    // The keywords are judged with the text, after read(): they belong to
    // the decoding.
    PyObject* const text = content.get();
    return decode_with_arguments(module, g_loadParameters, &text, 1, args + 1, kwnames);
}
