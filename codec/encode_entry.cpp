// dumps()/encode() and dump(): argument parsing, the per-call Encoder and
// the final str.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include "codec/arguments.h"
#include "codec/codec.h"
#include "codec/cpython_internals.h"
#include "codec/encode.h"
#include "codec/file_method.h"
#include "codec/nesting.h"
#include "codec/output_buffer.h"
#include "codec/owned_ref.h"
#include "numconv/integers.h"

namespace {

constexpr int kMaxIndent = 1000;

// The padded heads of separators given (zero-padded by their initialisers),
// and the room a member reserves for its separator.
void set_separator_heads(Encoder* enc) noexcept {
    // Separators of one or two bytes (the compact ones, given explicitly) are
    // copied by fixed-size stores: the calls a variable length needs cost
    // more than the rest of setting up a small document's call.
    const auto copy_head = [](char* head, const char* separator, size_t length) noexcept {
        if (length <= 2) {
            for (size_t i = 0; i < length; ++i) head[i] = separator[i];
        } else {
            memcpy(head, separator, std::min(length, kSeparatorHead));
        }
    };
    copy_head(enc->itemSeparatorHead, enc->itemSeparator, static_cast<size_t>(enc->itemSeparatorLength));
    copy_head(enc->keySeparatorHead, enc->keySeparator, static_cast<size_t>(enc->keySeparatorLength));
    enc->memberRoom = OutputBuffer::separator_room(static_cast<size_t>(enc->itemSeparatorLength)) + 1;
}

// Separators given, and their heads, into enc; false with an exception
// set.  The holders own the bytes objects made for non-ASCII separators.
// Out of line: most calls take the defaults (set_separators).
[[gnu::noinline]] bool set_given_separators(Encoder* enc, PyObject* separators, OwnedRef* itemHolder,
                                            OwnedRef* keyHolder) noexcept {
    if (!PyTuple_Check(separators)) {
        PyErr_SetString(PyExc_TypeError, "expected tuple or None as separator");
        return false;
    }
    if (PyTuple_GET_SIZE(separators) != 2) {
        PyErr_SetString(PyExc_ValueError, "expected tuple of size 2 as separator");
        return false;
    }
    PyObject* item = PyTuple_GET_ITEM(separators, 0);
    PyObject* key = PyTuple_GET_ITEM(separators, 1);
    if (!PyUnicode_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "expected str as item separator");
        return false;
    }
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "expected str as key separator");
        return false;
    }
    Py_ssize_t length = 0;
    enc->itemSeparator = str_utf8(item, &length, itemHolder);
    if (!enc->itemSeparator) return false;
    enc->itemSeparatorLength = length;
    enc->out.note_raw_bytes(enc->itemSeparator, static_cast<size_t>(length));
    enc->keySeparator = str_utf8(key, &length, keyHolder);
    if (!enc->keySeparator) return false;
    enc->keySeparatorLength = length;
    enc->out.note_raw_bytes(enc->keySeparator, static_cast<size_t>(length));
    set_separator_heads(enc);
    return true;
}

// Separators and their heads into enc, as set_given_separators says; the
// defaults, their heads stored at once, in line.
inline bool set_separators(Encoder* enc, PyObject* separators, OwnedRef* itemHolder, OwnedRef* keyHolder) noexcept {
    if (separators && separators != Py_None) return set_given_separators(enc, separators, itemHolder, keyHolder);
    enc->itemSeparator = ",";
    enc->itemSeparatorLength = 1;
    enc->itemSeparatorHead[0] = ',';
    enc->keySeparatorHead[0] = ':';
    if (enc->indent == 0) {
        enc->keySeparator = ":";
        enc->keySeparatorLength = 1;
    } else {
        enc->keySeparator = ": ";
        enc->keySeparatorLength = 2;
        enc->keySeparatorHead[1] = ' ';
    }
    enc->memberRoom = OutputBuffer::separator_room(1) + 1;
    return true;
}

// Walks `obj` into the buffer, which starts in the Encoder's own region,
// and makes the text a str, or the failure an exception: the Python
// exception left pending, or else the recorded message as OverflowError.
// A hook that calls dumps again nests a whole call, with an Encoder and a
// region of its own, in this one.  What the Encoder holds is released with
// it, by the caller.
PyObject* run_encoder(Encoder* enc, PyObject* obj) noexcept {
    if (encode(obj, enc)) return enc->out.finish();
    // A failure with neither (no path makes one) still raises.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, enc->errorMsg ? enc->errorMsg : kErrInvalidType);
    return nullptr;
}


// dumps(obj, ensure_ascii=True, ..., separators=None): every option may be
// given by position after `obj` or by name.  dump(obj, fp, /, **options)
// passes its keywords on, named as its own.
constexpr const char* g_dumpsNames[] = {
    "obj", "ensure_ascii", "encode_html_chars", "escape_forward_slashes", "sort_keys",
    "indent", "allow_nan", "reject_bytes", "default", "separators",
};
constexpr Py_ssize_t kDumpsParameterCount = sizeof g_dumpsNames / sizeof g_dumpsNames[0];
constexpr auto g_dumpsNameLengths = name_lengths(g_dumpsNames);
const ParameterList g_dumpsParameters{"dumps", g_dumpsNames, g_dumpsNameLengths.data(), kDumpsParameterCount,
                                      kDumpsParameterCount, 1, kDumpsNamesAt};
const ParameterList g_dumpParameters{"dump", g_dumpsNames, g_dumpsNameLengths.data(), kDumpsParameterCount, 1, 1,
                                     kDumpsNamesAt};
static_assert(kDumpsNamesAt + kDumpsParameterCount <= kLoadsNamesAt, "dumps' interned names fit their slots");

// The indent option: an int within C int's range (or any object with
// __index__), or None for none at all.
bool indent_argument(PyObject* given, int* indent) noexcept {
    if (!given || given == Py_None) {
        *indent = 0;
        return true;
    }
    *indent = PyLong_AsInt(given);
    return !(*indent == -1 && PyErr_Occurred());
}

// The options of one call, converted; as declared, the defaults.
struct DumpsOptions {
    bool ensureAscii = true;
    bool encodeHTMLChars = false;
    bool escapeForwardSlashes = true;
    bool sortKeys = false;
    int indent = 0;
    bool allowNan = true;
    bool rejectBytes = true;
    PyObject* defaultFn = nullptr;   // borrowed from the caller's arguments; null or None: none
    PyObject* separators = nullptr;  // likewise
};

// Inlined into both callers, so that the defaults of dumps(obj) fold away.
[[gnu::always_inline]] inline PyObject* encode_with_options(PyObject* module, PyObject* obj,
                                                           const DumpsOptions& options) noexcept {
    Encoder enc;

    // The caller's frame holds every argument for the call; our own
    // references keep the root, `default` and the separator strings alive
    // all the same, whatever a hook does with the caller's variables.
    OwnedRef rootRef(Py_NewRef(obj));
    OwnedRef defaultRef(Py_XNewRef(options.defaultFn));
    OwnedRef separatorsRef(Py_XNewRef(options.separators));

    enc.escape.ensureAscii = options.ensureAscii;
    enc.escape.encodeHTMLChars = options.encodeHTMLChars;
    enc.escape.escapeForwardSlashes = options.escapeForwardSlashes;
    enc.runStops = static_cast<uint8_t>(run_stops(enc.escape));
    enc.sortKeys = options.sortKeys ? 1 : 0;
    enc.rejectBytes = options.rejectBytes ? 1 : 0;
    if (options.defaultFn && options.defaultFn != Py_None) enc.defaultFn = options.defaultFn;
    // The module state lives as long as the module, which the method object
    // holding this function keeps alive during the call.
    module_state* const state = module_state_of(module);
    enc.decimalType = state->decimal_type;
    enc.sharedKeyTexts = state->shared_key_texts;
    enc.stackFloor = thread_stack_floor();
    // This test runs in the frame that holds the Encoder, which lies below
    // the address tested: the room asked for is counted from below it, so
    // that the error, when this call is one too many, is raised with the
    // floor's whole margin left beneath.
    const uintptr_t floorBelowEncoder = enc.stackFloor ? enc.stackFloor + sizeof(Encoder) : 0;
    if (!stack_has_room(floorBelowEncoder, kNestingContext)) return nullptr;

    int indent = options.indent;
    if (indent < -1) indent = -1;
    if (indent > kMaxIndent) {
        PyErr_SetString(PyExc_ValueError, "Maximum allowed indentation is 1000");
        return nullptr;
    }
    enc.indent = indent;

    OwnedRef itemSeparatorHolder;
    OwnedRef keySeparatorHolder;
    if (!set_separators(&enc, options.separators, &itemSeparatorHolder, &keySeparatorHolder))
        return nullptr;

    enc.allowNan = options.allowNan ? 1 : 0;
    return run_encoder(&enc, obj);
}

// The flag each parameter sets, by its place in g_dumpsNames; null for the
// others.
constexpr bool DumpsOptions::* kFlagFields[kDumpsParameterCount] = {
    nullptr, &DumpsOptions::ensureAscii, &DumpsOptions::encodeHTMLChars, &DumpsOptions::escapeForwardSlashes,
    &DumpsOptions::sortKeys, nullptr, &DumpsOptions::allowNan, &DumpsOptions::rejectBytes, nullptr, nullptr,
};
constexpr Py_ssize_t kIndentAt = 5, kDefaultAt = 8, kSeparatorsAt = 9;
static_assert(kIndentAt < kDumpsParameterCount && kSeparatorsAt + 1 == kDumpsParameterCount);

// The common keyword call, obj by position and each option by the name the
// interpreter interned from the caller's code, as a flag True or False, an
// indent None or a compact int, any `default` or `separators`: matched by
// address and read without a call.  False for any other call, which the
// general path then takes from the start; nothing it would refuse passes
// here, and no value here can fail its conversion there, so either path
// reaches the same options.
bool simple_keywords(PyObject* const* interned, PyObject* const* keywordValues, PyObject* keywordNames,
                     DumpsOptions* options) noexcept {
    const Py_ssize_t keywordCount = PyTuple_GET_SIZE(keywordNames);
    for (Py_ssize_t k = 0; k < keywordCount; ++k) {
        PyObject* const name = PyTuple_GET_ITEM(keywordNames, k);
        PyObject* const value = keywordValues[k];
        Py_ssize_t slot = 1;  // obj, by position, is never named here
        while (slot < kDumpsParameterCount && interned[slot] != name) ++slot;
        if (slot == kDumpsParameterCount) return false;
        if (kFlagFields[slot]) {
            if (value != Py_True && value != Py_False) return false;
            options->*kFlagFields[slot] = value == Py_True;
        } else if (slot == kIndentAt) {
            if (value == Py_None) {
                options->indent = 0;
            } else {
                if (!PyLong_CheckExact(value) || !cpython::long_is_compact(value)) return false;
                // A compact int fits C int's range: its magnitude is below 2^30.
                options->indent = static_cast<int>(cpython::long_compact_value(value));
            }
        } else if (slot == kDefaultAt) {
            options->defaultFn = value;
        } else {
            options->separators = value;
        }
    }
    return true;
}

// An int alone, as most small ints are stored: its text depends on no
// option and needs no Encoder, which costs a small document's call more
// than the digits do.  The digits go straight into the str.  One
// character is the interpreter's shared str, as the Encoder's result
// would be.
[[gnu::noinline]] PyObject* compact_int_text(PyObject* value) noexcept {
    bool negative = false;
    const uint32_t magnitude = cpython::long_compact_magnitude(value, &negative);
    const Py_ssize_t length = numconv::decimal_digits(magnitude) + negative;
    if (length == 1) return PyUnicode_FromOrdinal('0' + magnitude);
    PyObject* const text = PyUnicode_New(length, 127);
    if (!text) return nullptr;
    char* const digits = cpython::ascii_str_chars(text);
    digits[0] = '-';  // overwritten by the first digit when there is no sign
    numconv::write_digits(digits + length, magnitude);
    return text;
}

// Out of line, as encode_with_defaults is: quelt_dumps then sets up no
// frame of its own and reaches each by a tail call.
[[gnu::noinline]] PyObject* encode_with_arguments(PyObject* module, const ParameterList& params,
                                                 PyObject* const* positional, Py_ssize_t positionalCount,
                                                 PyObject* const* keywordValues, PyObject* keywordNames) noexcept {
    // The module state lives as long as the module, which the method object
    // holding this function keeps alive during the call; its names are
    // written once, by module execution.
    PyObject* const* const interned = module_state_of(module)->parameter_names;
    DumpsOptions simple;
    if (positionalCount == 1 && keywordNames && simple_keywords(interned, keywordValues, keywordNames, &simple)) {
        PyObject* const obj = positional[0];
        // An int alone is written alike under every option.  Only an indent
        // beyond the bound and the separators are checked on the way, and
        // raise there: with neither, the Encoder is not needed.
        if (PyLong_CheckExact(obj) && cpython::long_is_compact(obj) && simple.indent <= kMaxIndent &&
            (!simple.separators || simple.separators == Py_None))
            return compact_int_text(obj);
        return encode_with_options(module, obj, simple);
    }

    PyObject* given[kDumpsParameterCount];
    if (!parse_arguments(params, interned, positional, positionalCount, keywordValues, keywordNames, given))
        return nullptr;
    // Converted in the order of the parameters, so that of two bad options
    // the first one's error stands.
    DumpsOptions options;
    if (!flag_argument(given[1], true, &options.ensureAscii) ||
        !flag_argument(given[2], false, &options.encodeHTMLChars) ||
        !flag_argument(given[3], true, &options.escapeForwardSlashes) ||
        !flag_argument(given[4], false, &options.sortKeys) || !indent_argument(given[5], &options.indent) ||
        !flag_argument(given[6], true, &options.allowNan) || !flag_argument(given[7], true, &options.rejectBytes))
        return nullptr;
    options.defaultFn = given[8];
    options.separators = given[9];
    return encode_with_options(module, given[0], options);
}

// dumps(obj) with every option as declared: its defaults fold into the
// Encoder's set-up.
[[gnu::noinline]] PyObject* encode_with_defaults(PyObject* module, PyObject* obj) noexcept {
    return encode_with_options(module, obj, DumpsOptions{});
}

}  // namespace

bool intern_encode_parameter_names(module_state* state) noexcept {
    return intern_parameter_names(g_dumpsParameters, state->parameter_names);
}

PyObject* quelt_dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common call, dumps(obj), tests one count and takes the defaults.
    if (nargs == 1 && !kwnames) {
        if (PyLong_CheckExact(args[0]) && cpython::long_is_compact(args[0])) return compact_int_text(args[0]);
        return encode_with_defaults(module, args[0]);
    }
    return encode_with_arguments(module, g_dumpsParameters, args, nargs, args + nargs, kwnames);
}

PyObject* quelt_dump(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "dump() takes exactly 2 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    OwnedRef write(file_method(args[1], "write"));
    if (!write) return nullptr;
    OwnedRef text(encode_with_arguments(module, g_dumpParameters, args, 1, args + 2, kwnames));
    if (!text) return nullptr;
    OwnedRef result(PyObject_CallOneArg(write.get(), text.get()));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}
