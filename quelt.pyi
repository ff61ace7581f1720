import json
from typing import Any, Callable, Protocol

__version__: str

class JSONDecodeError(json.JSONDecodeError):
    # Set on every instance that loads() raises; None on one built from a
    # message alone.
    msg: str
    doc: str | bytes | bytearray  # type: ignore[assignment]
    pos: int
    lineno: int
    colno: int
    def __init__(self, msg: str, doc: str | bytes | bytearray | None = None, pos: int | None = None) -> None: ...

class _Reader(Protocol):
    def read(self) -> str | bytes | bytearray: ...

class _Writer(Protocol):
    def write(self, text: str, /) -> object: ...

def dumps(
    obj: Any,
    ensure_ascii: bool = True,
    encode_html_chars: bool = False,
    escape_forward_slashes: bool = True,
    sort_keys: bool = False,
    indent: int | None = 0,
    allow_nan: bool = True,
    reject_bytes: bool = True,
    default: Callable[[Any], Any] | None = None,
    separators: tuple[str, str] | None = None,
) -> str: ...
encode = dumps

def dump(
    obj: Any,
    fp: _Writer,
    /,
    *,
    ensure_ascii: bool = True,
    encode_html_chars: bool = False,
    escape_forward_slashes: bool = True,
    sort_keys: bool = False,
    indent: int | None = 0,
    allow_nan: bool = True,
    reject_bytes: bool = True,
    default: Callable[[Any], Any] | None = None,
    separators: tuple[str, str] | None = None,
) -> None: ...
def loads(obj: str | bytes | bytearray, *, strict: bool = False) -> Any: ...
decode = loads
def load(fp: _Reader, /, *, strict: bool = False) -> Any: ...
