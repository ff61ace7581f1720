"""What the characters in a string cost dumps(): a list of 1,000 strings of
1,000 characters each, every tenth character one of a, /, <, >, &, ', ",
é and the rest 'a'; writes bench/results/strings-<build>.json.

    python bench/strings.py

One row per library and set of options: quelt's dumps() (which escapes '/'
and writes \\u00e9), quelt's UTF-8 dumps() (ensure_ascii=False,
escape_forward_slashes=False: the same text as orjson and msgspec write by
default), orjson, msgspec, and json's dumps() for reference; the calls are
those of small.py.  One column per character.  Each character's row of
calls is timed as run.py times a row (run.first_call checks the output,
run.measure_together times the calls in interleaved rounds within
$BENCH_CELL_TIME seconds each; the median).  The strings are distinct
objects, as in real data; a library that caches a string's UTF-8 form
benefits from it on every call after the first, as it would when dumping the
same objects again.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import libs as libs_mod  # noqa: E402
import run as run_mod  # noqa: E402
from common import QUICK, CpuWatch, build_name, machine, write_results  # noqa: E402
from small import CALLS, call  # noqa: E402

CHARACTERS = ["a", "/", "<", ">", "&", "'", '"', "é"]

# (library, operation in small.CALLS), in the order of the table.
ROWS = [("quelt", "dumps"), ("quelt", "dumps_utf8"), ("orjson", "dumps"), ("msgspec", "dumps"),
        ("json", "dumps")]

STRINGS = 1000
LENGTH = 1000


def document(character: str) -> list[str]:
    return ["".join(["a" * 9 + character] * (LENGTH // 10)) for _ in range(STRINGS)]


def row_name(lib: str, op: str) -> str:
    return f"{lib} {'UTF-8 dumps()' if op == 'dumps_utf8' else 'dumps()'}"


def main() -> int:
    build = build_name()
    libraries = {name: libs_mod.load(name) for name in dict.fromkeys(lib for lib, _ in ROWS)}
    rows = [(lib, op) for lib, op in ROWS if libraries[lib].available]
    print(f"[{build}] string characters: " + ", ".join(
        f"{lib.name} {lib.version}" if lib.available else f"{lib.name} (missing)"
        for lib in libraries.values()), flush=True)

    cells = []
    watch = CpuWatch()
    started = time.perf_counter()
    for character in CHARACTERS:
        strings = document(character)
        row = run_mod.time_row("dumps", [call(lib, op) for lib, op in rows], strings, strings)
        for (lib, op), cell in zip(rows, row):
            cell.update(character=character, lib=lib, op=op)
        cells += row
        print(f"  [{build}] {character!r:5} " + "  ".join(
            f"{row_name(c['lib'], c['op'])} {run_mod.fmt(c)}" for c in row), flush=True)
    elapsed = time.perf_counter() - started

    result = {
        "build": build,
        "quick": QUICK,
        "cell_budget_s": run_mod.BUDGET,
        "machine": machine(),
        "elapsed_s": elapsed,
        "other_cores": watch.other_cores(),
        "libraries": {lib.name: {"available": lib.available, "version": lib.version, "error": lib.error}
                      for lib in libraries.values()},
        "strings": STRINGS,
        "length": LENGTH,
        "characters": CHARACTERS,
        "rows": [{"lib": lib, "op": op, "call": CALLS[lib][op][0], "keywords": CALLS[lib][op][1]}
                 for lib, op in rows],
        "cells": cells,
    }
    out = write_results(f"strings-{build}", result)
    print(f"[{build}] string characters done in {elapsed:.0f} s -> {out}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
