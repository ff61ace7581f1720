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

Instructions per call, from callgrind: for each library, document and
operation, a child interpreter under callgrind makes K calls (--calls,
2000), and one more child makes none; per call = (difference of the two
totals) / K.  Both children do the same set-up (hash randomisation off, the
same imports and documents, a few warm-up calls of every measured call, so
that no first-call work falls into the K), so the difference is exactly
the K calls: the library's work, the freeing of its results, and what the
interpreter spends on each loop iteration and call, alike for every library.
That last part is measured too, as the cost of calling id() the same way.
Needs valgrind; without it the instruction table is left out.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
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
from instructions import instructions  # noqa: E402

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

CALLS_PER_CHILD = 2000
WARMUP_CALLS = 20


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

def count_child(docs_file: str, libs: str, doc: str, op: str, lib: str, calls: str) -> None:
    """What a callgrind child runs: the set-up every child shares, then
    `calls` calls of one (document, operation, library)."""
    documents = [docs_mod.Document(name, "", text.encode("utf-8"))
                 for name, text in json.loads(Path(docs_file).read_text()).items()]
    loops = loops_for(documents, libs.split(","))
    loops["id", "", ""] = run_mod.call_loop(id, documents[0].data)
    for loop in loops.values():
        loop(WARMUP_CALLS)
    gc.collect()
    loops[doc, op, lib](int(calls))


def child_code(docs_file: str, libs: list[str], cell: tuple[str, str, str], calls: int) -> str:
    args = [docs_file, ",".join(libs), *cell, str(calls)]
    return f"import sys; sys.path.insert(0, {str(HERE)!r}); import small; small.count_child(*{args!r})"


def measure_instructions(documents: list[docs_mod.Document], libs: list[str], calls: int,
                         build: str) -> dict:
    """Instructions per call for every cell, and for the loop calling id()
    (the interpreter's own share of a call)."""
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        docs_file = str(Path(tmp) / "documents.json")
        Path(docs_file).write_text(json.dumps({d.name: d.data.decode("utf-8") for d in documents}))
        baseline = instructions(child_code(docs_file, libs, ("id", "", ""), 0))

        def per_call(cell: tuple[str, str, str]) -> float:
            return (instructions(child_code(docs_file, libs, cell, calls)) - baseline) / calls

        reference = per_call(("id", "", ""))
        print(f"  [{build}] loop calling id(): {reference:,.0f} instructions per call", flush=True)
        for doc in documents:
            for op, label in OPERATIONS.items():
                row = []
                for lib in libs:
                    count = per_call((doc.name, op, lib))
                    rows.append({"doc": doc.name, "op": op, "lib": lib, "instructions": count})
                    row.append(f"{lib} {count:,.0f}")
                print(f"  [{build}] {doc.name:<15} {label:<14} " + "  ".join(row), flush=True)
    return {"calls_per_child": calls, "loop_and_call": reference, "rows": rows}


# ---- main ------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--instructions-only", action="store_true", help="print the instruction table, write no results")
    what.add_argument("--times-only", action="store_true", help="print the times, write no results")
    parser.add_argument("--calls", type=int, default=CALLS_PER_CHILD, help="calls per callgrind child")
    parser.add_argument("--libs", default=",".join(CALLS), help="libraries, by name")
    parser.add_argument("--docs", default="", help="documents, by name (all by default)")
    args = parser.parse_args()

    build = build_name()
    libraries = [libs_mod.load(name) for name in args.libs.split(",")]
    libs = [lib.name for lib in libraries if lib.available]
    documents = small_documents()
    if args.docs:
        documents = [d for d in documents if d.name in args.docs.split(",")]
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
