"""The command-line tool (`quelt`, `python -m quelt_tool`), run as a user runs
it: in a subprocess, on files and standard streams."""
import json
import os
import resource
import signal
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import quelt
from conftest import REAL_DOCUMENTS, real_document_bytes

MODULE = [sys.executable, "-m", "quelt_tool"]
# The console script sits beside the interpreter of the environment that the
# package is installed in.
SCRIPT = [str(Path(sys.executable).with_name("quelt"))]

DOC = '{"b": [1, 2.5, "x/y", "\u00e9"], "a": {}}'
INDENTED = '{\n    "b": [\n        1,\n        2.5,\n        "x/y",\n        "\\u00e9"\n    ],\n    "a": {}\n}\n'
COMPACT = '{"b":[1,2.5,"x/y","\\u00e9"],"a":{}}\n'
OLD = "previous contents\n"
# An expected standard error that starts with this is argparse's usage
# message followed by the rest as its last line.
USAGE = "<usage>"
BIG_INT = "1" * 5000
DIGITS_LIMIT = (f"an integer has more than {sys.get_int_max_str_digits()} digits "
                "(PYTHONINTMAXSTRDIGITS=0 lifts the limit)")


def run(command, args, stdin=b"", cwd=None, **options):
    return subprocess.run(command + args, input=stdin, capture_output=True, cwd=cwd, timeout=60, **options)


def check_stderr(err, expected):
    assert "Traceback" not in err
    if expected.startswith(USAGE):
        assert err.startswith("usage: quelt")
        err = err.splitlines()[-1] + "\n"
        expected = expected[len(USAGE):]
    assert err == (expected + "\n" if expected else "")


# Each case: arguments ({in} and {out} stand for files in a temporary
# directory), standard input, the contents of {in}, and what is expected:
# exit status, standard output, standard error, and the files' contents
# after the run ({out} holds OLD before it, whenever a case names it).
CASES = [
    # ---- valid input -------------------------------------------------------
    pytest.param([], DOC, None, 0, INDENTED, "", None, id="stdin-to-stdout-indented-by-4"),
    pytest.param(["{in}"], None, DOC, 0, INDENTED, "", None, id="file-to-stdout"),
    pytest.param(["-", "{out}"], DOC, None, 0, "", "", {"out": INDENTED}, id="stdin-to-file"),
    pytest.param(["{in}", "{out}"], None, DOC, 0, "", "", {"out": INDENTED}, id="file-to-file"),
    pytest.param(["{in}", "{in}"], None, DOC, 0, "", "", {"in": INDENTED}, id="in-place"),
    pytest.param(["-", "{dir}/new.json"], DOC, None, 0, "", "", {"new": INDENTED}, id="new-output-file"),
    pytest.param(["--indent", "2"], DOC, None, 0,
                 '{\n  "b": [\n    1,\n    2.5,\n    "x/y",\n    "\\u00e9"\n  ],\n  "a": {}\n}\n', "", None,
                 id="indent-2"),
    pytest.param(["--indent", "0"], DOC, None, 0, COMPACT, "", None, id="indent-0-is-one-line"),
    pytest.param(["--compact"], DOC, None, 0, COMPACT, "", None, id="compact"),
    pytest.param(["--no-indent"], DOC, None, 0, '{"b": [1, 2.5, "x/y", "\\u00e9"], "a": {}}\n', "", None,
                 id="no-indent"),
    pytest.param(["--tab"], DOC, None, 0,
                 '{\n\t"b": [\n\t\t1,\n\t\t2.5,\n\t\t"x/y",\n\t\t"\\u00e9"\n\t],\n\t"a": {}\n}\n', "", None,
                 id="tab"),
    pytest.param(["--compact", "--sort-keys"], DOC, None, 0, '{"a":{},"b":[1,2.5,"x/y","\\u00e9"]}\n', "", None,
                 id="sort-keys"),
    pytest.param(["--compact", "--no-ensure-ascii"], DOC, None, 0, '{"b":[1,2.5,"x/y","\u00e9"],"a":{}}\n', "", None,
                 id="no-ensure-ascii-writes-utf8"),
    pytest.param(["--compact", "--lenient"], '[NaN, -Infinity, 18446744073709551616, "\\ud800"]', None, 0,
                 '[NaN,-Infinity,18446744073709551616,"\\ud800"]\n', "", None, id="values-json-cannot-write"),
    pytest.param(["--compact"], "[" * 1024 + "]" * 1024, None, 0, "[" * 1024 + "]" * 1024 + "\n", "", None,
                 id="deepest-nesting"),
    pytest.param(["--compact"], f"[{BIG_INT[:4300]}]", None, 0, f"[{BIG_INT[:4300]}]\n", "", None,
                 id="integer-at-the-digit-limit"),
    pytest.param(["--check"], DOC, None, 0, "", "", None, id="check-valid-stdin"),
    pytest.param(["--check", "{in}"], None, DOC, 0, "", "", None, id="check-valid-file"),
    pytest.param(["--version"], "", None, 0, f"quelt {quelt.__version__}\n", "", None, id="version"),
    # ---- JSON Lines: a document per line in, a line per document out --------
    pytest.param(["--json-lines"], '[1, 2]\n{"a": "\u00e9"}\n"x"\n', None, 0, '[1,2]\n{"a":"\\u00e9"}\n"x"\n', "",
                 None, id="json-lines-compact-by-default"),
    pytest.param(["--json-lines"], "[1]\r\n 2 \r\n{}", None, 0, "[1]\n2\n{}\n", "", None,
                 id="json-lines-crlf-and-no-last-newline"),
    pytest.param(["--json-lines", "--no-indent"], '{"a": [1, 2]}\n[]\n', None, 0, '{"a": [1, 2]}\n[]\n', "", None,
                 id="json-lines-no-indent"),
    pytest.param(["--json-lines", "--indent", "2"], "[1]\n[]\n", None, 0, "[\n  1\n]\n[]\n", "", None,
                 id="json-lines-with-a-layout-given"),
    pytest.param(["--json-lines"], "", None, 0, "", "", None, id="json-lines-empty-input"),
    pytest.param(["--json-lines", "{in}", "{in}"], None, "[1, 2]\n[3]\n", 0, "", "", {"in": "[1,2]\n[3]\n"},
                 id="json-lines-in-place"),
    pytest.param(["--json-lines", "--check"], "[1]\n[2]\n", None, 0, "", "", None, id="json-lines-check"),
    # ---- strict by default, --lenient as loads() decodes --------------------
    pytest.param([], "01", None, 1, "", "<stdin>:1:1: Leading zero in a number (not allowed with strict=True)", None,
                 id="strict-leading-zero"),
    pytest.param(["--lenient"], "01", None, 0, "1\n", "", None, id="lenient-leading-zero"),
    pytest.param([], "[1.]", None, 1, "", "<stdin>:1:4: Expected a digit after the decimal point (strict=True)",
                 None, id="strict-no-fraction-digits"),
    pytest.param(["--lenient"], "[1.]", None, 0, "[\n    1.0\n]\n", "", None, id="lenient-no-fraction-digits"),
    pytest.param([], "1.e5", None, 1, "", "<stdin>:1:3: Expected a digit after the decimal point (strict=True)",
                 None, id="strict-no-fraction-digits-before-exponent"),
    pytest.param(["--lenient"], "1.e5", None, 0, "100000.0\n", "", None, id="lenient-no-fraction-digits-before-exponent"),
    pytest.param([], '"a\tb"', None, 1, "", "<stdin>:1:3: Unescaped control character in a string (not allowed with strict=True)", None,
                 id="strict-raw-control-character"),
    pytest.param(["--lenient"], '"a\tb"', None, 0, '"a\\tb"\n', "", None, id="lenient-raw-control-character"),
    pytest.param([], "[NaN]", None, 1, "", "<stdin>:1:2: NaN and Infinity are not JSON (not allowed with strict=True)", None,
                 id="strict-nan"),
    pytest.param([], "-Infinity", None, 1, "", "<stdin>:1:1: NaN and Infinity are not JSON (not allowed with strict=True)", None,
                 id="strict-infinity"),
    pytest.param(["--lenient", "--compact"], "[NaN, Infinity]", None, 0, "[NaN,Infinity]\n", "", None,
                 id="lenient-nan-infinity"),
    pytest.param([], "\ufeff[]", None, 1, "", "<stdin>:1:1: Byte-order mark before the document (not allowed with strict=True)", None,
                 id="strict-byte-order-mark"),
    pytest.param(["--lenient"], "\ufeff[]", None, 1, "", "<stdin>:1:1: Expected object or value", None,
                 id="lenient-byte-order-mark"),
    # ---- invalid input: FILE:LINE:COLUMN: message, exit 1 ----------------------
    pytest.param([], "[1 2]", None, 1, "",
                 "<stdin>:1:4: Unexpected character found when decoding array value (2)", None, id="invalid-stdin"),
    pytest.param(["{in}"], None, '{"a": [1,\n 2,, 3]}', 1, "", "{in}:2:4: Expected object or value", None,
                 id="invalid-second-line"),
    pytest.param(["{in}"], None, '["\u00e9", x]', 1, "", "{in}:1:8: Expected object or value", None,
                 id="invalid-after-non-ascii-column-in-bytes"),
    pytest.param(["{in}"], None, "[1] x", 1, "", "{in}:1:5: Trailing data", None, id="invalid-trailing-data"),
    pytest.param([], "", None, 1, "", "<stdin>:1:1: Expected object or value", None, id="invalid-empty"),
    pytest.param(["--check", "{in}"], None, "[1 2]", 1, "",
                 "{in}:1:4: Unexpected character found when decoding array value (2)", None, id="check-invalid"),
    pytest.param(["{in}", "{out}"], None, "[1 2]", 1, "",
                 "{in}:1:4: Unexpected character found when decoding array value (2)", {"out": OLD},
                 id="invalid-leaves-output-file-alone"),
    pytest.param(["--json-lines"], "[1]\n[2]\n[1 2]\n", None, 1, "[1]\n[2]\n",
                 "<stdin>:3:4: Unexpected character found when decoding array value (2)", None,
                 id="json-lines-invalid-third-line"),
    pytest.param(["--json-lines", "{in}", "{out}"], None, "[1]\r\n[2 3]\r\n", 1, "",
                 "{in}:2:4: Unexpected character found when decoding array value (2)", {"out": OLD},
                 id="json-lines-invalid-leaves-output-file-alone"),
    pytest.param(["--json-lines"], "[1]\n\n[2]\n", None, 1, "[1]\n", "<stdin>:2:1: Expected object or value", None,
                 id="json-lines-blank-line"),
    # ---- valid or not, more than quelt can handle: exit 3 ------------------------
    pytest.param([], f"[{BIG_INT}]", None, 3, "", f"quelt: error: <stdin>: {DIGITS_LIMIT}", None,
                 id="integer-past-the-digit-limit"),
    pytest.param(["--check", "{in}"], None, f"{{\"n\": -{BIG_INT}}}", 3, "", f"quelt: error: {{in}}: {DIGITS_LIMIT}",
                 None, id="check-integer-past-the-digit-limit"),
    pytest.param(["--json-lines", "-", "{out}"], f"[1]\n[{BIG_INT}]\n", None, 3, "",
                 f"quelt: error: <stdin>:2: {DIGITS_LIMIT}", {"out": OLD}, id="json-lines-integer-past-the-digit-limit"),
    pytest.param([], "[" * 1026 + "]" * 1026, None, 3, "",
                 "quelt: error: <stdin>:1:1026: Reached object decoding depth limit", None, id="nesting-too-deep"),
    pytest.param(["--no-ensure-ascii", "-", "{out}"], '"\\ud800"', None, 3, "",
                 "quelt: error: <stdin>: a lone surrogate cannot be written as UTF-8; drop --no-ensure-ascii",
                 {"out": OLD}, id="lone-surrogate-without-escapes"),
    # ---- files that cannot be read or written, usage errors: exit 2 --------
    pytest.param(["{dir}/missing.json"], None, None, 2, "",
                 "quelt: error: cannot read '{dir}/missing.json': No such file or directory", None,
                 id="missing-input-file"),
    pytest.param(["{dir}"], None, None, 2, "", "quelt: error: cannot read '{dir}': Is a directory", None,
                 id="input-is-a-directory"),
    pytest.param(["-", "{dir}/no/such/dir.json"], DOC, None, 2, "",
                 "quelt: error: cannot write '{dir}/no/such/dir.json': No such file or directory", None,
                 id="output-in-missing-directory"),
    pytest.param(["-", "{dir}"], DOC, None, 2, "", "quelt: error: cannot write '{dir}': Is a directory", None,
                 id="output-is-a-directory"),
    pytest.param(["--check", "-", "{out}"], DOC, None, 2, "",
                 USAGE + "quelt: error: --check writes nothing: give no output file", {"out": OLD},
                 id="check-with-output-file"),
    pytest.param(["--indent", "2", "--compact"], DOC, None, 2, "",
                 USAGE + "quelt: error: argument --compact: not allowed with argument --indent", None,
                 id="indent-and-compact"),
    pytest.param(["--tab", "--no-indent"], DOC, None, 2, "",
                 USAGE + "quelt: error: argument --no-indent: not allowed with argument --tab", None,
                 id="tab-and-no-indent"),
    pytest.param(["--indent", "-1"], DOC, None, 2, "", USAGE + "quelt: error: --indent must be between 0 and 1000",
                 None, id="negative-indent"),
    pytest.param(["--indent", "1001"], DOC, None, 2, "", USAGE + "quelt: error: --indent must be between 0 and 1000",
                 None, id="indent-too-large"),
]


@pytest.mark.parametrize("args, stdin, infile, status, stdout, stderr, after", CASES)
def test_tool(tmp_path, args, stdin, infile, status, stdout, stderr, after):
    paths = {"in": tmp_path / "in.json", "out": tmp_path / "out.json", "new": tmp_path / "new.json",
             "dir": tmp_path}
    if infile is not None:
        paths["in"].write_text(infile)
    if "{out}" in args:
        paths["out"].write_text(OLD)
    args = [a.format(**paths) for a in args]

    result = run(MODULE, args, stdin=(stdin or "").encode("utf-8", "surrogatepass"), cwd=tmp_path)

    assert result.returncode == status
    assert result.stdout.decode() == stdout
    check_stderr(result.stderr.decode(), stderr.format(**paths))
    for name, contents in (after or {}).items():
        assert paths[name].read_text() == contents
    # Whatever happened, no temporary file is left beside the output.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        p.name for p in (paths["in"], paths["out"], paths["new"]) if p.exists())


@pytest.mark.parametrize("command", [MODULE, SCRIPT], ids=["python-m", "console-script"])
@pytest.mark.parametrize("stdin, status, stdout, stderr", [
    ("[1, {}]", 0, "[\n    1,\n    {}\n]\n", ""),
    ("[1 2]", 1, "", "<stdin>:1:4: Unexpected character found when decoding array value (2)\n"),
], ids=["valid", "invalid"])
def test_entry_points(tmp_path, command, stdin, status, stdout, stderr):
    result = run(command, [], stdin=stdin.encode(), cwd=tmp_path)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (status, stdout, stderr)


# ---- the text, document by document, against json's --------------------------

def fixture_documents():
    """Documents of the shapes the output is written in pieces for: long
    containers (written in batches), few members over a big one (written
    member by member, going down), chains deeper than that goes, and more
    small containers than it cuts a document into."""
    chain = [1, 2, {"\u00e9": "x/y"}]
    for level in range(40):
        chain = [chain] if level % 2 else {f"k{level}": chain}
    return [
        0, "text", None, [], {}, [[]], {"": {}},
        [{"id": n, "name": f"n\n{n}", "tags": ["a", "b/c"], "nested": {"\u00e9": [n, n / 4]}} for n in range(1000)],
        {f"k{999 - n}\u00e9\"": [n, {"0": None}] for n in range(1000)},
        {"type": "FeatureCollection",
         "features": [{"type": "Feature", "geometry": {"coordinates": [[n, -n] for n in range(500)]}}]},
        chain,
        [[[[a, b, {"c": [c]}] for c in range(20)] for b in range(30)] for a in range(30)],
    ]


# Each layout: the tool's arguments and the json.dumps keywords that give
# the same text.
LAYOUTS = [
    pytest.param(["--indent", "4"], {"indent": 4}, id="indent-4"),
    pytest.param(["--indent", "1"], {"indent": 1}, id="indent-1"),
    pytest.param(["--compact"], {"separators": (",", ":")}, id="compact"),
    pytest.param(["--no-indent"], {}, id="no-indent"),
    pytest.param(["--tab"], {"indent": "\t"}, id="tab"),
    pytest.param(["--tab", "--sort-keys"], {"indent": "\t", "sort_keys": True}, id="tab-sort-keys"),
    pytest.param(["--indent", "4", "--sort-keys", "--no-ensure-ascii"], {"indent": 4, "sort_keys": True, "ensure_ascii": False},
                 id="indent-4-sort-keys-utf8"),
]


@pytest.fixture(scope="module")
def documents_as_lines(tmp_path_factory):
    documents = fixture_documents() + [json.loads(real_document_bytes(name)) for name in REAL_DOCUMENTS]
    path = tmp_path_factory.mktemp("lines") / "documents.jsonl"
    path.write_text("".join(json.dumps(doc) + "\n" for doc in documents))
    return path, documents


@pytest.mark.parametrize("args, reference", LAYOUTS)
def test_layouts_match_json(documents_as_lines, args, reference):
    path, documents = documents_as_lines
    result = run(MODULE, ["--json-lines", *args, str(path)])
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode() == "".join(json.dumps(doc, **reference) + "\n" for doc in documents)


@pytest.mark.parametrize("args, reference", LAYOUTS[:3])
def test_whole_document_matches_json(tmp_path, args, reference):
    doc = fixture_documents()[7]
    path = tmp_path / "in.json"
    path.write_text(json.dumps(doc))
    result = run(MODULE, [*args, str(path)])
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode() == json.dumps(doc, **reference) + "\n"


# ---- output files: replaced whole or not at all ----------------------------------

def limit_file_size():
    # The child can write no file past 8 KiB; a write past it fails with
    # EFBIG instead of the signal that would end the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))


# A document whose indented text is past the limit while the text given is
# not.
LARGE = json.dumps([{"n": n, "s": "x" * 20} for n in range(150)], separators=(",", ":"))


@pytest.mark.parametrize("args, before", [
    pytest.param(["{in}", "{in}"], {"in": LARGE}, id="in-place"),
    pytest.param(["{in}", "{out}"], {"in": LARGE, "out": OLD}, id="existing-output-file"),
    pytest.param(["{in}", "{out}"], {"in": LARGE}, id="new-output-file"),
    pytest.param(["--json-lines", "{in}", "{in}"], {"in": "\n".join([LARGE] * 3)}, id="json-lines-in-place"),
])
def test_failed_write_keeps_the_file(tmp_path, args, before):
    assert len(LARGE) < 8192 < len(json.dumps(json.loads(LARGE), indent=4))
    paths = {"in": tmp_path / "in.json", "out": tmp_path / "out.json"}
    for name, contents in before.items():
        paths[name].write_text(contents)
    args = [a.format(**paths) for a in args]

    result = run(MODULE, args, preexec_fn=limit_file_size)

    assert result.returncode == 2
    assert result.stderr.decode() == f"quelt: error: cannot write '{args[-1]}': File too large\n"
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == {
        paths[name].name: contents for name, contents in before.items()}


def with_umask(mask):
    def set_umask():
        os.umask(mask)
    return set_umask


@pytest.mark.parametrize("mode, umask, expected", [
    pytest.param(0o640, 0o022, 0o640, id="existing-file-keeps-its-mode"),
    pytest.param(0o604, 0o077, 0o604, id="existing-file-keeps-its-mode-under-any-umask"),
    pytest.param(None, 0o027, 0o640, id="new-file-takes-the-umask"),
    pytest.param(None, 0o000, 0o666, id="new-file-without-umask"),
])
def test_output_file_mode(tmp_path, mode, umask, expected):
    out = tmp_path / "out.json"
    if mode is not None:
        out.write_text(OLD)
        out.chmod(mode)
    result = run(MODULE, ["-", str(out)], stdin=b"[]", preexec_fn=with_umask(umask))
    assert (result.returncode, result.stderr) == (0, b"")
    assert (stat.S_IMODE(out.stat().st_mode), out.read_text()) == (expected, "[]\n")


def test_output_through_a_symlink_replaces_its_target(tmp_path):
    target = tmp_path / "target.json"
    target.write_text(OLD)
    link = tmp_path / "link.json"
    link.symlink_to(target.name)
    result = run(MODULE, ["-", str(link)], stdin=b"[]")
    assert (result.returncode, result.stderr) == (0, b"")
    assert link.is_symlink() and os.readlink(link) == target.name
    assert target.read_text() == "[]\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "target.json"]


def test_output_to_a_pipe_is_written_through(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    result = run(MODULE, ["-", str(fifo)], stdin=b"[1]")
    reader.join(timeout=60)
    assert (result.returncode, result.stderr, received) == (0, b"", [b"[\n    1\n]\n"])
    assert stat.S_ISFIFO(fifo.stat().st_mode)


# ---- standard streams closed, full or gone ----------------------------------------

def closing(fd):
    def close():
        os.close(fd)
    return close


@pytest.mark.parametrize("closed, args, status, stdout, stderr", [
    pytest.param(0, [], 2, "", USAGE + "quelt: error: standard input is closed", id="stdin-closed"),
    pytest.param(0, ["{in}"], 0, "[\n    1\n]\n", "", id="stdin-closed-file-read"),
    pytest.param(1, [], 2, "", USAGE + "quelt: error: standard output is closed", id="stdout-closed"),
    pytest.param(1, ["-", "{out}"], 0, "", "", id="stdout-closed-file-written"),
    pytest.param(1, ["--check"], 0, "", "", id="stdout-closed-check"),
    pytest.param(2, [], 0, "[\n    1\n]\n", "", id="stderr-closed"),
    pytest.param(2, ["{dir}/missing.json"], 2, "", "", id="stderr-closed-failure"),
])
def test_closed_stream(tmp_path, closed, args, status, stdout, stderr):
    paths = {"in": tmp_path / "in.json", "out": tmp_path / "out.json", "dir": tmp_path}
    paths["in"].write_text("[1]")
    result = run(MODULE, [a.format(**paths) for a in args], stdin=b"[1]", preexec_fn=closing(closed))
    assert result.returncode == status
    assert result.stdout.decode() == stdout
    check_stderr(result.stderr.decode(), stderr)
    if "{out}" in args:
        assert paths["out"].read_text() == "[\n    1\n]\n"


@pytest.mark.parametrize("full, args, stdin, status, other", [
    pytest.param("stdout", [], "[1]", 2, "quelt: error: cannot write standard output: No space left on device\n",
                 id="stdout-full"),
    pytest.param("stderr", [], "[1 2]", 1, "", id="stderr-full-invalid-input"),
    pytest.param("stderr", ["missing.json"], "", 2, "", id="stderr-full-missing-file"),
])
def test_full_stream(tmp_path, full, args, stdin, status, other):
    # Whichever stream is /dev/full, the other one is captured.
    with open("/dev/full", "wb") as device:
        streams = {"stdout": device, "stderr": subprocess.PIPE} if full == "stdout" else {
            "stdout": subprocess.PIPE, "stderr": device}
        result = subprocess.run(MODULE + args, input=stdin.encode(), cwd=tmp_path, timeout=60, **streams)
    assert result.returncode == status
    assert (result.stderr if full == "stdout" else result.stdout).decode() == other


def test_reader_gone():
    process = subprocess.Popen(MODULE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # More text than a pipe holds: the write cannot end before the reader
    # has gone.
    process.stdout.close()
    _, err = process.communicate(b"[" + b"1," * 100_000 + b"1]", timeout=60)
    assert (process.returncode, err) == (141, b"")


@pytest.mark.parametrize("env, status, stdout, stderr", [
    pytest.param({}, 3, "", f"quelt: error: <stdin>: {DIGITS_LIMIT}", id="interpreter-limit"),
    pytest.param({"PYTHONINTMAXSTRDIGITS": "0"}, 0, f"[{BIG_INT}]\n", "", id="limit-lifted"),
    pytest.param({"PYTHONINTMAXSTRDIGITS": "6000"}, 0, f"[{BIG_INT}]\n", "", id="limit-raised"),
])
def test_integer_digit_limit(env, status, stdout, stderr):
    environ = {k: v for k, v in os.environ.items() if k != "PYTHONINTMAXSTRDIGITS"}
    result = run(MODULE, ["--compact"], stdin=f"[{BIG_INT}]".encode(), env={**environ, **env})
    assert result.returncode == status
    assert result.stdout.decode() == stdout
    check_stderr(result.stderr.decode(), stderr)
