"""loads(strict=True): exactly RFC 8259.  Each thing the default grammar
accepts beyond it is refused with a message of its own at its position; the
default stays as it is."""
import io

import pytest

import quelt
from conftest import DATA, read_data
from decode_messages import (
    EXPECTED_VALUE, STRICT_BYTE_ORDER_MARK, STRICT_CONTROL, STRICT_EXPONENT_DIGIT, STRICT_FRACTION_DIGIT,
    STRICT_INTEGER_DIGIT, STRICT_LEADING_ZERO, STRICT_NON_FINITE, STRICT_SURROGATE, TRAILING, UNMATCHED,
    UNRECOGNIZED_ESCAPE, assert_rejected,
)

# (document, what the default gives, strict's message, strict's position)
WIDER_THAN_RFC = [
    ("01", 1, STRICT_LEADING_ZERO, 0),
    ("[-007]", [-7], STRICT_LEADING_ZERO, 2),
    ("00.5", 0.5, STRICT_LEADING_ZERO, 0),
    ("1.", 1.0, STRICT_FRACTION_DIGIT, 2),
    ("[1.]", [1.0], STRICT_FRACTION_DIGIT, 3),
    ("1.e5", 1e5, STRICT_FRACTION_DIGIT, 2),
    ("-.5", -0.5, STRICT_INTEGER_DIGIT, 1),
    ("NaN", float("nan"), STRICT_NON_FINITE, 0),
    ("[1, Infinity]", [1, float("inf")], STRICT_NON_FINITE, 4),
    ('{"a": -Infinity}', {"a": float("-inf")}, STRICT_NON_FINITE, 6),
    ('"a\tb"', "a\tb", STRICT_CONTROL, 2),
    ('["x", "\n"]', ["x", "\n"], STRICT_CONTROL, 7),
    ('{"k\x1f": 1}', {"k\x1f": 1}, STRICT_CONTROL, 3),
    (b'"\xed\xa0\x80"', "\ud800", STRICT_SURROGATE, 1),
    (b'{"\xed\xbf\xbf": 0}', {"\udfff": 0}, STRICT_SURROGATE, 2),
]


@pytest.mark.parametrize("doc, default, message, pos", WIDER_THAN_RFC, ids=repr)
def test_default_accepts_strict_refuses(doc, default, message, pos):
    # repr: NaN is not equal to itself.
    assert repr(quelt.loads(doc)) == repr(quelt.loads(doc, strict=False)) == repr(default)
    for variant in (doc, bytearray(doc)) if isinstance(doc, bytes) else (doc, doc.encode()):
        error = assert_rejected(variant, message, strict=True)
        assert error.pos == pos


@pytest.mark.parametrize(
    "doc, message, pos",
    [
        # Where the default already fails, strict mode says why in its terms.
        ("1e", STRICT_EXPONENT_DIGIT, 2),
        ("1E+", STRICT_EXPONENT_DIGIT, 3),
        ("[1e-x]", STRICT_EXPONENT_DIGIT, 4),
        ("\ufeff[1]", STRICT_BYTE_ORDER_MARK, 0),
        (b"\xef\xbb\xbf[1]", STRICT_BYTE_ORDER_MARK, 0),
        # The earliest fault wins, whichever check finds it.
        ('"\x01\\x"', STRICT_CONTROL, 1),
        ('"\\x\x01"', UNRECOGNIZED_ESCAPE, 2),
        ('["ab\x00', STRICT_CONTROL, 4),
        ('"ab', UNMATCHED, 3),
        # What both grammars refuse keeps its message.
        ("1 2", TRAILING, 2),
        ("-", "Unexpected character found when decoding 'number'", 1),
        (".5", EXPECTED_VALUE, 0),
    ],
    ids=repr,
)
def test_strict_messages(doc, message, pos):
    assert assert_rejected(doc, message, strict=True).pos == pos


@pytest.mark.parametrize(
    "doc",
    ["0", "-0", "0.5", "-0.0e+0", "10", "1E5", "1e-5", "[0, 1, -1.25e10]", '"\\u0000\\t\\n\\ud800"',
     '"\x7f\u00e9\U0001F600"', b'"\xc3\xa9\xf0\x9f\x98\x80\xed\x9f\xbf\xee\x80\x80"', '"\ufeff"', " \t\r\n{} "],
    ids=repr,
)
def test_strict_accepts_rfc_json(doc):
    assert quelt.loads(doc, strict=True) == quelt.loads(doc)


def test_load_takes_strict():
    with pytest.raises(quelt.JSONDecodeError) as info:
        quelt.load(io.StringIO("[01]"), strict=True)
    assert info.value.args == (STRICT_LEADING_ZERO,)
    assert quelt.load(io.StringIO("[01]")) == [1]


@pytest.mark.parametrize("flag, strict", [(1, True), ("", False), (None, False), ([0], True)])
def test_strict_takes_any_truth_value(flag, strict):
    if strict:
        assert_rejected("01", STRICT_LEADING_ZERO, strict=flag)
    else:
        assert quelt.loads("01", strict=flag) == 1


def test_strict_truth_error_propagates():
    class Undecided:
        def __bool__(self):
            raise ZeroDivisionError("no")

    with pytest.raises(ZeroDivisionError):
        quelt.loads("1", strict=Undecided())


# JSON_checker: RFC 8259 allows any value at the top and sets no depth, so
# those two "fail" files pass; every other fail file is refused: three that
# the default accepts, three more with strict mode's own message, the rest
# with the default's.
STRICT_PASSES = {"pass01.json", "pass02.json", "pass03.json", "fail01_EXCLUDE.json", "fail18_EXCLUDE.json"}
STRICT_MESSAGES = {
    "fail13.json": STRICT_LEADING_ZERO,
    "fail25.json": STRICT_CONTROL,
    "fail27.json": STRICT_CONTROL,
    "fail29.json": STRICT_EXPONENT_DIGIT,
    "fail30.json": STRICT_EXPONENT_DIGIT,
    "fail31.json": STRICT_EXPONENT_DIGIT,
}


@pytest.mark.parametrize("name", sorted(p.name for p in (DATA / "jsonchecker").glob("*.json")))
def test_checker_corpus_under_strict(name):
    raw = read_data(DATA / "jsonchecker" / name)
    if name in STRICT_PASSES:
        assert quelt.loads(raw, strict=True) == quelt.loads(raw)
    elif name in STRICT_MESSAGES:
        assert_rejected(raw, STRICT_MESSAGES[name], strict=True)
    else:
        # Refused by both, with the default's message.
        with pytest.raises(quelt.JSONDecodeError) as default:
            quelt.loads(raw)
        assert_rejected(raw, default.value.msg, strict=True)
