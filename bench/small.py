"""The cost of one call on small documents, where what a library does around
the parsing and writing (argument handling, setting up, making the result)
weighs most; writes bench/results/small-<build>.json.

    python bench/small.py                       # times, then instructions
    python bench/small.py --instructions-only   # the instruction table alone
    python bench/small.py --times-only
    python bench/small.py --instructions-only --libs quelt --docs citm_event

Documents: the integer 12345, a 70-byte object, one event of citm_catalog,
one status of twitter, and a made-up API response of a few hundred bytes.
Operations: dumps(); UTF-8 dumps(), where quelt is made to write what orjson
and msgspec write by default (ensure_ascii=False,
escape_forward_slashes=False; json ensure_ascii=False; the peers their plain
call); and loads(bytes).  Every call is written out as a user writes it,
keywords and all, in a plain loop (run.call_loop): no wrapper function's
own call is counted, which at this size would weigh as much as the call.

Time per call: as in run.py (run.first_call checks each output, then
run.measure_together times the libraries in interleaved rounds within
$BENCH_CELL_TIME seconds each; the median).

Instructions per call, from callgrind, in one child interpreter (hash
randomisation off): after the set-up and a few warm-up calls of every
measured call (so that no first-call work is counted), for each library,
document and operation it makes no calls, then K calls (--calls, 2000),
and callgrind writes out the count of each part; per call = (count with K
calls - count with none) / K.  That is exactly the K calls: the library's
work, the freeing of its results, and what the interpreter spends on each
loop iteration and call, alike for every library.  That last part is
counted too, as the cost of a call of the builtin callable() in the same
loop.  Needs valgrind; without it the instruction table is left out.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import docs as docs_mod  # noqa: E402
import libs as libs_mod  # noqa: E402
import run as run_mod  # noqa: E402
from common import QUICK, CpuWatch, build_name, machine, write_results  # noqa: E402
from instructions import callgrind  # noqa: E402

OPERATIONS = {
    "dumps": "dumps()",
    "dumps_utf8": "UTF-8 dumps()",
    "loads_bytes": "loads(bytes)",
}

# Each library's call for each operation: the function, and the keywords
# written into the call.
CALLS = {
    "quelt": {
        "dumps": ("quelt.dumps", {}),
        "dumps_utf8": ("quelt.dumps", {"ensure_ascii": False, "escape_forward_slashes": False}),
        "loads_bytes": ("quelt.loads", {}),
    },
    "json": {
        "dumps": ("json.dumps", {}),
        "dumps_utf8": ("json.dumps", {"ensure_ascii": False}),  # leaves '/' alone already
        "loads_bytes": ("json.loads", {}),
    },
    "orjson": {  # UTF-8 and '/' as is by default; returns bytes
        "dumps": ("orjson.dumps", {}),
        "dumps_utf8": ("orjson.dumps", {}),
        "loads_bytes": ("orjson.loads", {}),
    },
    "msgspec": {  # the same
        "dumps": ("msgspec.json.encode", {}),
        "dumps_utf8": ("msgspec.json.encode", {}),
        "loads_bytes": ("msgspec.json.decode", {}),
    },
}

# The object of the 70-byte document, as its text reads.
SMALL_OBJECT = b'{"id": 12345, "name": "widget", "tags": ["a", "b"], "price": 9.99, "ok": true}'

CALLS_COUNTED = 2000
WARMUP_CALLS = 20
# The reference counted with the libraries: a plain builtin, called in the
# same loop, for what the interpreter spends on a call of its own.
REFERENCE = ("", "", "callable()")
# A C function that nothing measured calls: the child calls it between the
# parts to count, and callgrind writes out its count on entering it.
MARK = "getppid"


def api_response() -> dict:
    """A made-up reply of a shop's web API: a page of three items with URLs
    (so that '/' escaping shows), a null, nested paging data."""
    items = []
    for i, (name, price) in enumerate([("Blue mug", 12.5), ("Tea towel", 7.0), ("Café sign", 24.99)]):
        item_id = 1041 + 17 * i
        items.append({"id": item_id, "name": name, "price": price, "in_stock": i != 1,
                      "url": f"https://shop.example.com/items/{item_id}", "tags": ["kitchen", "gift"][: i + 1]})
    return {"status": "ok", "request_id": "7f3c9a2e-5b1d-4e8a-9c6f-2d4b8e1a0c93",
            "page": {"number": 2, "size": 3, "total": 47}, "items": items,
            "next": "https://api.example.com/v1/items?page=3", "error": None}


def small_documents() -> list[docs_mod.Document]:
    def encode(obj) -> bytes:
        return json.dumps(obj, ensure_ascii=False).encode("utf-8")

    directory = docs_mod.data_dir()
    citm = json.loads(docs_mod.read_document(directory / docs_mod.REAL_FILES["citm_catalog"][0]))
    twitter = json.loads(docs_mod.read_document(directory / docs_mod.REAL_FILES["twitter"][0]))
    return [
        docs_mod.Document("scalar", "the integer 12345", b"12345"),
        docs_mod.Document("small_object", "an object of 5 keys, about 70 bytes", SMALL_OBJECT),
        docs_mod.Document("citm_event", "the first event of citm_catalog", encode(next(iter(citm["events"].values())))),
        docs_mod.Document("twitter_status", "the first status of twitter (Japanese text, emoji)",
                          encode(twitter["statuses"][0])),
        docs_mod.Document("api_response", "a made-up API response: a page of items with URLs", encode(api_response())),
    ]


def call(lib: str, op: str) -> tuple:
    """The function and keywords of `lib`'s call for `op`."""
    path, keywords = CALLS[lib][op]
    module, name = path.rsplit(".", 1)
    return getattr(importlib.import_module(module), name), keywords


def loops_for(documents: list[docs_mod.Document], libs: list[str]) -> dict:
    """Every measured call as a loop (run.call_loop), by (document, operation,
    library)."""
    loops = {}
    for doc in documents:
        value = json.loads(doc.data)
        for op in OPERATIONS:
            arg = doc.data if op.startswith("loads") else value
            for lib in libs:
                fn, keywords = call(lib, op)
                loops[doc.name, op, lib] = run_mod.call_loop(fn, arg, keywords)
    return loops


# ---- times -----------------------------------------------------------------

def measure_times(documents: list[docs_mod.Document], libs: list[str], build: str) -> list[dict]:
    cells = []
    for doc in documents:
        reference = json.loads(doc.data)
        for op, label in OPERATIONS.items():
            arg = doc.data if op.startswith("loads") else reference
            row = run_mod.time_row(op, [call(lib, op) for lib in libs], arg, reference)
            for lib, cell in zip(libs, row):
                cell.update(doc=doc.name, op=op, lib=lib)
            cells += row
            print(f"  [{build}] {doc.name:<15} {label:<14} "
                  + "  ".join(f"{c['lib']} {per_call_text(c)}" for c in row), flush=True)
    return cells


def per_call_text(cell: dict) -> str:
    if cell["status"] != "ok":
        return cell["status"]
    text = f"{cell['median_s'] * 1e6:.3f}us"
    return text if cell["check"] == "ok" else text + "(!)"


# ---- instructions ----------------------------------------------------------

def counted_cells(doc_names: list[str], libs: list[str]) -> list[tuple[str, str, str]]:
    """The (document, operation, library) counted, in the child's order; the
    reference call first."""
    return [REFERENCE] + [(doc, op, lib) for doc in doc_names for op in OPERATIONS for lib in libs]


def count_child(docs_file: str, libs: str, calls: str) -> None:
    """What runs under callgrind: the set-up, warm-up calls of every counted
    call, then for each (counted_cells' order) no calls and `calls` calls,
    each between two marks."""
    documents = [docs_mod.Document(name, "", text.encode("utf-8"))
                 for name, text in json.loads(Path(docs_file).read_text()).items()]
    loops = loops_for(documents, libs.split(","))
    loops[REFERENCE] = run_mod.call_loop(callable, documents[0].data)
    for loop in loops.values():
        loop(WARMUP_CALLS)
    for cell in counted_cells([d.name for d in documents], libs.split(",")):
        loop = loops[cell]
        gc.collect()
        os.getppid()
        loop(0)
        os.getppid()
        loop(int(calls))
        os.getppid()


def measure_instructions(documents: list[docs_mod.Document], libs: list[str], calls: int,
                         build: str) -> dict:
    """Instructions per call of every counted call, from one run of
    count_child under callgrind, which writes out its count at every mark
    (os.getppid, which nothing measured calls) and starts anew: per call =
    (count of the part with the calls - count of the part with none) / calls."""
    with tempfile.TemporaryDirectory() as tmp:
        docs_file = str(Path(tmp) / "documents.json")
        Path(docs_file).write_text(json.dumps({d.name: d.data.decode("utf-8") for d in documents}))
        code = (f"import sys; sys.path.insert(0, {str(HERE)!r}); import small; "
                f"small.count_child({docs_file!r}, {','.join(libs)!r}, {str(calls)!r})")
        parts = callgrind(code, [f"--dump-before={MARK}"])
    cells = counted_cells([d.name for d in documents], libs)
    if len(parts) != 3 * len(cells) + 1:
        raise RuntimeError(f"callgrind wrote {len(parts)} parts, not {3 * len(cells) + 1}: "
                           f"does {MARK} still mark them?")
    # The marks of cell i are the 3i-th to (3i+2)-th: part 3i+1 holds no calls, 3i+2 the calls.
    counts = {cell: (parts[3 * i + 2] - parts[3 * i + 1]) / calls for i, cell in enumerate(cells)}
    reference = counts.pop(REFERENCE)
    print(f"  [{build}] the loop calling callable(): {reference:,.0f} instructions per call", flush=True)
    rows = []
    for doc in documents:
        for op, label in OPERATIONS.items():
            row = [{"doc": doc.name, "op": op, "lib": lib, "instructions": counts[doc.name, op, lib]}
                   for lib in libs]
            rows += row
            print(f"  [{build}] {doc.name:<15} {label:<14} "
                  + "  ".join(f"{r['lib']} {r['instructions']:,.0f}" for r in row), flush=True)
    return {"calls": calls, "loop_and_call": reference, "rows": rows}


# ---- main ------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--instructions-only", action="store_true", help="print the instruction table, write no results")
    what.add_argument("--times-only", action="store_true", help="print the times, write no results")
    parser.add_argument("--calls", type=int, default=CALLS_COUNTED, help="calls counted under callgrind")
    parser.add_argument("--libs", default=",".join(CALLS), help="libraries, by name")
    parser.add_argument("--docs", default="", help="documents, by name (all by default)")
    args = parser.parse_args()
    documents = small_documents()
    unknown = [name for name in args.libs.split(",") if name not in CALLS] + \
        [name for name in filter(None, args.docs.split(",")) if name not in {d.name for d in documents}]
    if unknown:
        parser.error(f"unknown: {', '.join(unknown)} (libraries: {', '.join(CALLS)}; "
                     f"documents: {', '.join(d.name for d in documents)})")
    if args.docs:
        documents = [d for d in documents if d.name in args.docs.split(",")]

    build = build_name()
    libraries = [libs_mod.load(name) for name in args.libs.split(",")]
    libs = [lib.name for lib in libraries if lib.available]
    print(f"[{build}] small documents: " + ", ".join(
        f"{lib.name} {lib.version}" if lib.available else f"{lib.name} (missing)" for lib in libraries), flush=True)

    watch = CpuWatch()
    started = time.perf_counter()
    cells = [] if args.instructions_only else measure_times(documents, libs, build)
    counts, why_not = None, ""
    if not args.times_only:
        if shutil.which("valgrind"):
            counts = measure_instructions(documents, libs, 100 if QUICK else args.calls, build)
        else:
            why_not = "valgrind is not installed"
            print(f"[{build}] instructions not counted: {why_not}", flush=True)
    elapsed = time.perf_counter() - started
    print(f"[{build}] small documents done in {elapsed:.0f} s", flush=True)
    if args.instructions_only or args.times_only:
        return 0

    result = {
        "build": build,
        "quick": QUICK,
        "cell_budget_s": run_mod.BUDGET,
        "machine": machine(),
        "elapsed_s": elapsed,
        "other_cores": watch.other_cores(),
        "libraries": {lib.name: {"available": lib.available, "version": lib.version, "error": lib.error}
                      for lib in libraries},
        "documents": [{"name": d.name, "description": d.description, "bytes": len(d.data)} for d in documents],
        "operations": OPERATIONS,
        "cells": cells,
        "instructions": counts,
        "instructions_missing": why_not,
    }
    out = write_results(f"small-{build}", result)
    print(f"[{build}] -> {out}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
