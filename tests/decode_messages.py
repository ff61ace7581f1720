"""The decoder's messages, as the tests expect them, and the one check that
a document is rejected with a given message."""
import pytest

import quelt

EXPECTED_VALUE = "Expected object or value"
TRAILING = "Trailing data"
DEPTH = "Reached object decoding depth limit"
CONTINUATION = "Invalid UTF-8 continuation byte when decoding 'string'"
OVERLONG2 = "Overlong 2-byte UTF-8 sequence detected when decoding 'string'"
OVERLONG3 = "Overlong 3-byte UTF-8 sequence detected when decoding 'string'"
OVERLONG4 = "Overlong 4-byte UTF-8 sequence detected when decoding 'string'"
ABOVE_MAX = "Code point > U+10FFFF encountered whilst decoding 'string'"
NO_SEQUENCE = "Invalid UTF-8 sequence length when decoding 'string'"
STRAY = "Found UTF-8 continuation byte without corresponding start byte when decoding 'string'"
UNMATCHED = "Unmatched '\"' when decoding 'string'"
UNTERMINATED_ESCAPE = "Unterminated escape sequence when decoding 'string'"
UNRECOGNIZED_ESCAPE = "Unrecognized escape sequence when decoding 'string'"
UNTERMINATED_UNICODE = "Unterminated unicode escape sequence when decoding 'string'"
BAD_UNICODE = "Unexpected character in unicode escape sequence when decoding 'string'"

# What strict=True refuses beyond the default grammar.
STRICT_LEADING_ZERO = "Leading zero in a number (not allowed with strict=True)"
STRICT_INTEGER_DIGIT = "Expected a digit before the decimal point (strict=True)"
STRICT_FRACTION_DIGIT = "Expected a digit after the decimal point (strict=True)"
STRICT_EXPONENT_DIGIT = "Expected a digit in the exponent (strict=True)"
STRICT_NON_FINITE = "NaN and Infinity are not JSON (not allowed with strict=True)"
STRICT_CONTROL = "Unescaped control character in a string (not allowed with strict=True)"
STRICT_SURROGATE = "UTF-8 encoded surrogate in a string (not allowed with strict=True)"
STRICT_BYTE_ORDER_MARK = "Byte-order mark before the document (not allowed with strict=True)"


def assert_rejected(doc, message, **options):
    """loads(doc, **options) raises JSONDecodeError with exactly `message`;
    returns the error for further checks."""
    with pytest.raises(quelt.JSONDecodeError) as info:
        quelt.loads(doc, **options)
    assert info.value.args == (message,)
    return info.value
