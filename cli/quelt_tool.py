"""Validate and pretty-print JSON with quelt.

    quelt [--indent N | --compact | --no-indent | --tab] [--sort-keys]
          [--no-ensure-ascii] [--json-lines] [--lenient] [--check]
          [--version] [infile] [outfile]

Installed as the ``quelt`` command and runnable as ``python -m quelt_tool``
(the extension module ``quelt`` itself cannot be run with ``-m``).  Reads
``infile`` (standard input when absent or ``-``) as bytes and writes the
document to ``outfile`` (standard output when absent or ``-``), followed by a
newline.  With ``--json-lines`` every line of the input is a document of its
own, and every document is written on a line of its own.

The input must be JSON exactly as RFC 8259 defines it; ``--lenient`` also
accepts what ``quelt.loads`` accepts beyond that (leading zeros, ``1.``,
NaN and Infinity, raw control characters in strings).

Layouts: ``--indent N`` spaces per level (default 4; 0 writes one line with
no spaces), ``--compact`` (one line, no spaces), ``--no-indent`` (one line,
with ``", "`` and ``": "`` between members), ``--tab`` (a tab per level).
With ``--json-lines`` the default is ``--compact``.

Exit status and what standard error holds:

0   the input is valid and was written (or checked);
1   invalid JSON: one line ``FILE:LINE:COLUMN: message`` (``<stdin>`` for
    standard input; the column counts bytes, as the input is read as bytes);
2   a usage error, or standard input or output closed where it is
    needed: argparse's usage, then ``quelt: error: ...``; a file or
    stream that cannot be read or written: one line ``quelt: error: ...``;
3   input that quelt cannot handle, valid as JSON or not: an integer
    longer than the interpreter's digit limit (``PYTHONINTMAXSTRDIGITS``
    sets it), nesting deeper than the decoder goes, too little memory, a
    lone surrogate where UTF-8 is written: one line ``quelt: error: FILE:
    ...`` (``FILE:LINE:COLUMN`` where the position is known, ``FILE:LINE``
    for a line of JSON Lines);
130 interrupted (Ctrl-C);
141 the reader of standard output went away (``quelt big.json | head``),
    as for a command that a broken pipe stops; nothing on standard error.

An output file is written to a temporary file beside it, which replaces it
(keeping its permissions) only once the whole text is written; a failed run
leaves the file as it was and no temporary file behind.  On standard output,
whatever was written before a failure stays written.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import stat
import sys
from typing import Any, BinaryIO, Iterator, NamedTuple, NoReturn, Sequence, TextIO

import quelt

STDIN_NAME = "<stdin>"

# What loads() says when a document nests deeper than it decodes.
DEPTH_LIMIT_MESSAGE = "Reached object decoding depth limit"

EXIT_INVALID = 1
# The status argparse gives a usage error, shared with files and streams
# that cannot be read or written.
EXIT_IO = 2
EXIT_UNHANDLED = 3
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141

# A container is written as at most this many batches of members, each
# encoded on its own, so that the whole text never sits in memory at once;
# a container with fewer members is written member by member, going into
# the members themselves, down to _SPLIT_DEPTH levels and until a document
# has been cut into about _SPLIT_BUDGET pieces.  The text is the same as one
# dumps() of the document would give.
_SPLIT_BATCHES = 64
_SPLIT_DEPTH = 16
_SPLIT_BUDGET = 4096

# Text is encoded to UTF-8 and written this many characters at a time.
_WRITE_SLICE = 1 << 20

_INDENT_SPACES = re.compile(r"\n( +)")


class Failure(Exception):
    """A run that ends with `line` on standard error and exit `status`."""

    def __init__(self, line: str, status: int) -> None:
        super().__init__(line)
        self.line = line
        self.status = status


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quelt",
        description="Validate JSON and write it back indented (or compact) with quelt.",
    )
    parser.add_argument("infile", nargs="?", default="-",
                        help="the JSON file to read (default: standard input)")
    parser.add_argument("outfile", nargs="?", default="-",
                        help="where to write the result (default: standard output)")
    layout = parser.add_mutually_exclusive_group()
    layout.add_argument("--indent", type=int, default=None, metavar="N",
                        help="spaces per nesting level (default: 4; 0 writes one line)")
    layout.add_argument("--compact", action="store_true",
                        help="write one line with no spaces (same as --indent 0)")
    layout.add_argument("--no-indent", action="store_true",
                        help='write one line, with ", " and ": " between members')
    layout.add_argument("--tab", action="store_true",
                        help="indent with a tab per nesting level")
    parser.add_argument("--sort-keys", action="store_true",
                        help="write object members sorted by key")
    parser.add_argument("--no-ensure-ascii", dest="ensure_ascii", action="store_false",
                        help="write non-ASCII characters as UTF-8 instead of \\uXXXX escapes")
    parser.add_argument("--json-lines", action="store_true",
                        help="read one document per line and write one per line "
                             "(compact unless a layout is given)")
    parser.add_argument("--lenient", action="store_true",
                        help="also accept leading zeros, NaN, Infinity and raw control "
                             "characters in strings")
    parser.add_argument("--check", action="store_true",
                        help="only validate the input; write nothing")
    parser.add_argument("--version", action="version", version=f"quelt {quelt.__version__}")
    return parser


# ---- layout ------------------------------------------------------------------


class Frame(NamedTuple):
    """What dumps() writes before the first member of a non-empty list or
    dict, between two members, and after the last."""

    opening: str
    separator: str
    closing: str


class Layout(NamedTuple):
    """How the text is laid out: dumps() keywords, one level of the
    indentation dumps() writes (empty on one line), whether that is turned
    into tabs, and the frames of lists and dicts."""

    options: dict[str, Any]
    unit: str
    tabs: bool
    list_frame: Frame
    dict_frame: Frame


def _make_layout(options: dict[str, Any], unit: str, tabs: bool) -> Layout:
    # The frames are read off samples.
    text = quelt.dumps([0, 0], **options)
    first, last = text.index("0"), text.rindex("0")
    list_frame = Frame(text[:first], text[first + 1:last], text[last + 1:])
    text = quelt.dumps({"a": 0, "b": 0}, **options)
    first, last = text.index('"a"'), text.index('"b"')
    dict_frame = Frame(text[:first], text[text.index("0") + 1:last], text[text.rindex("0") + 1:])
    return Layout(options, unit, tabs, list_frame, dict_frame)


def _layout(args: argparse.Namespace) -> Layout:
    # Written for people: "/" stays as it is, as in the input.
    options: dict[str, Any] = {
        "ensure_ascii": args.ensure_ascii,
        "escape_forward_slashes": False,
        "sort_keys": args.sort_keys,
    }
    if args.tab:
        # One space per level, each made a tab on the way out.
        return _make_layout({**options, "indent": 1}, " ", True)
    if args.no_indent:
        return _make_layout({**options, "indent": 0, "separators": (", ", ": ")}, "", False)
    if args.compact:
        indent = 0
    elif args.indent is not None:
        indent = args.indent
    else:
        indent = 0 if args.json_lines else 4
    return _make_layout({**options, "indent": indent}, " " * indent, False)


def _pieces(value: Any, layout: Layout, depth: int, budget: list[int]) -> Iterator[str]:
    """The text of dumps(value) in pieces that join to it, each laid out as
    if `value` were the whole document."""
    kind = type(value)
    if kind is not list and kind is not dict or not value or depth >= _SPLIT_DEPTH or budget[0] <= 0:
        yield quelt.dumps(value, **layout.options)
        return
    frame = layout.list_frame if kind is list else layout.dict_frame
    keys = (sorted(value) if layout.options["sort_keys"] else list(value)) if kind is dict else None
    step = -(-len(value) // _SPLIT_BATCHES)
    budget[0] -= -(-len(value) // step)
    yield frame.opening
    for start in range(0, len(value), step):
        if start:
            yield frame.separator
        if step == 1:
            if keys is not None:
                # The member's key as dumps() writes it, up to its value.
                text = quelt.dumps({keys[start]: None}, **layout.options)
                yield text[len(frame.opening):len(text) - len(frame.closing) - len("null")]
                member = value[keys[start]]
            else:
                member = value[start]
            for piece in _pieces(member, layout, depth + 1, budget):
                yield piece.replace("\n", "\n" + layout.unit) if layout.unit else piece
        else:
            if keys is not None:
                batch: Any = {key: value[key] for key in keys[start:start + step]}
            else:
                batch = value[start:start + step]
            text = quelt.dumps(batch, **layout.options)
            yield text[len(frame.opening):len(text) - len(frame.closing)]
            del batch, text
    yield frame.closing


def _text(value: Any, layout: Layout) -> Iterator[str]:
    """The document's text, in pieces."""
    budget = [_SPLIT_BUDGET]
    for piece in _pieces(value, layout, 0, budget):
        if layout.tabs:
            piece = _INDENT_SPACES.sub(lambda spaces: "\n" + "\t" * len(spaces[1]), piece)
        yield piece


# ---- input -------------------------------------------------------------------


def _read_failure(name: str, exc: OSError) -> Failure:
    where = "standard input" if name == "-" else repr(name)
    return Failure(f"quelt: error: cannot read {where}: {exc.strerror or exc}", EXIT_IO)


@contextlib.contextmanager
def _input(name: str) -> Iterator[BinaryIO]:
    if name == "-":
        yield sys.stdin.buffer
        return
    try:
        fp = open(name, "rb")
    except OSError as exc:
        raise _read_failure(name, exc) from None
    with fp:
        yield fp


def _documents(fp: BinaryIO, name: str, json_lines: bool) -> Iterator[tuple[int | None, bytes]]:
    """(number of its line in JSON Lines, bytes) of each document."""
    try:
        if not json_lines:
            yield None, fp.read()
            return
        for number, line in enumerate(fp, 1):
            # Without its line end, so that a position in it is on its line.
            yield number, line[:-1] if line.endswith(b"\n") else line
    except OSError as exc:
        raise _read_failure(name, exc) from None


def _decode(raw: bytes, source: str, line: int | None, strict: bool) -> Any:
    """The value of one document; `line` is the number of its line in a
    JSON Lines input, None for a whole input."""
    try:
        return quelt.loads(raw, strict=strict)
    except quelt.JSONDecodeError as exc:
        line_number = exc.lineno if line is None else line + exc.lineno - 1
        position = f"{source}:{line_number}:{exc.colno}"
        if exc.msg == DEPTH_LIMIT_MESSAGE:
            # Valid JSON may nest deeper than the decoder goes.
            raise Failure(f"quelt: error: {position}: {exc}", EXIT_UNHANDLED) from None
        raise Failure(f"{position}: {exc}", EXIT_INVALID) from None
    except ValueError as exc:
        # The one ValueError loads() raises on valid text: an integer past
        # the interpreter's limit on digits converted to int.
        limit = sys.get_int_max_str_digits()
        message = str(exc)
        if message.startswith("Exceeds the limit") and limit:
            message = (f"an integer has more than {limit} digits "
                       f"(PYTHONINTMAXSTRDIGITS=0 lifts the limit)")
        raise Failure(f"quelt: error: {_where(source, line)}: {message}", EXIT_UNHANDLED) from None


def _where(source: str, line: int | None) -> str:
    return source if line is None else f"{source}:{line}"


# ---- output ------------------------------------------------------------------


def _silence(stream: TextIO | None) -> None:
    # Point the stream at nothing, so that the interpreter's final flush of
    # what a failed write left in its buffer cannot report the failure again
    # (3.14 and later make such a flush exit with status 120).
    if stream is not None:
        with contextlib.suppress(OSError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())


def _silence_stdout() -> None:
    _silence(sys.stdout)


def _write_failure(name: str, exc: OSError) -> Failure:
    if name == "-":
        _silence_stdout()
    where = "standard output" if name == "-" else repr(name)
    return Failure(f"quelt: error: cannot write {where}: {exc.strerror or exc}", EXIT_IO)


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


@contextlib.contextmanager
def _replacing(name: str) -> Iterator[BinaryIO]:
    """A file to write that replaces `name` when the block ends without an
    exception, and is removed otherwise.  A name that exists but is not a
    regular file (a device, a pipe) is written to directly."""
    target = os.path.realpath(name)
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(target, "wb") as fp:
            yield fp
        return
    # Imported only here: it is slow to import, and a run that writes to
    # standard output does without it.
    import tempfile

    directory, base = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
    try:
        with open(fd, "wb") as fp:
            if existing is None:
                os.fchmod(fd, _new_file_mode())
            else:
                os.fchmod(fd, stat.S_IMODE(existing.st_mode))
                made = os.fstat(fd)
                if (existing.st_uid, existing.st_gid) != (made.st_uid, made.st_gid):
                    # Keep the owner and group where we may; a file of
                    # someone else's that we can replace becomes ours.
                    with contextlib.suppress(OSError):
                        os.fchown(fd, existing.st_uid, existing.st_gid)
            yield fp
            fp.flush()
            os.fsync(fd)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


@contextlib.contextmanager
def _output(name: str) -> Iterator[BinaryIO]:
    if name == "-":
        out = sys.stdout.buffer
        yield out
        try:
            out.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise _write_failure(name, exc) from None
        return
    try:
        with _replacing(name) as fp:
            yield fp
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise _write_failure(name, exc) from None


def _write(out: BinaryIO, pieces: Iterator[str], where: str) -> None:
    for piece in pieces:
        for start in range(0, len(piece), _WRITE_SLICE):
            try:
                data = piece[start:start + _WRITE_SLICE].encode("utf-8")
            except UnicodeEncodeError:
                # Only a lone surrogate (decoded from an escape such as
                # \uD800) has no UTF-8 form; as an escape it can be written.
                raise Failure(f"quelt: error: {where}: a lone surrogate cannot be written as UTF-8; "
                              f"drop --no-ensure-ascii", EXIT_UNHANDLED) from None
            out.write(data)


# ---- the command -------------------------------------------------------------


def _run(args: argparse.Namespace, layout: Layout) -> None:
    source = STDIN_NAME if args.infile == "-" else args.infile
    strict = not args.lenient
    with _input(args.infile) as fp:
        documents = _documents(fp, args.infile, args.json_lines)
        if args.check:
            for line, raw in documents:
                _decode(raw, source, line, strict)
            return
        with _output(args.outfile) as out:
            for line, raw in documents:
                value = _decode(raw, source, line, strict)
                # The input bytes are no longer needed while the text is made.
                del raw
                try:
                    _write(out, _text(value, layout), _where(source, line))
                    out.write(b"\n")
                except (OverflowError, RecursionError, ValueError) as exc:
                    # Limits of the encoder and the interpreter: nesting,
                    # digits of an int written as text.
                    raise Failure(f"quelt: error: {_where(source, line)}: {exc}", EXIT_UNHANDLED) from None
                except BrokenPipeError:
                    raise
                except OSError as exc:
                    raise _write_failure(args.outfile, exc) from None
                del value


def _report(line: str) -> None:
    # Standard error may be closed or full; the exit status still tells.
    if sys.stderr is not None:
        try:
            print(line, file=sys.stderr, flush=True)
        except OSError:
            _silence(sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.indent is not None and not 0 <= args.indent <= 1000:
        parser.error("--indent must be between 0 and 1000")
    if args.check and args.outfile != "-":
        parser.error("--check writes nothing: give no output file")
    if args.infile == "-" and sys.stdin is None:
        parser.error("standard input is closed")
    if args.outfile == "-" and not args.check and sys.stdout is None:
        parser.error("standard output is closed")

    try:
        _run(args, _layout(args))
    except Failure as failure:
        _report(failure.line)
        return failure.status
    except MemoryError:
        source = STDIN_NAME if args.infile == "-" else args.infile
        _report(f"quelt: error: {source}: out of memory")
        return EXIT_UNHANDLED
    return 0


def run() -> NoReturn:
    """Entry point of the console script: exits with main()'s status."""
    try:
        status = main()
    except BrokenPipeError:
        # The reader went away (`quelt big.json | head`): stop quietly.
        _silence_stdout()
        status = EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        status = EXIT_INTERRUPTED
    sys.exit(status)


if __name__ == "__main__":
    run()
