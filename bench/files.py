"""Time per call on the real JSON files of many sizes found on this machine,
quelt against orjson, msgspec and json; writes
bench/results/files-<build>.json.

    python bench/files.py

The corpus is every *.json under the roots: the site-packages of both
benchmark venvs (.venv, .venv-gil), this interpreter's standard library
and /usr/share, /usr/lib/python3 ($BENCH_FILES_ROOTS, separated by ':', to
choose others).  Walked in order of path, a file is kept when

* it is at most $BENCH_FILES_MAX_MB (20) MB long,
* json.loads accepts its bytes,
* no file at an earlier path had the same contents,
* every library measured reads it to objects equal to json's and writes
  those back as text that json reads to equal objects, both plainly and as
  UTF-8 (this drops NaN, integers beyond 64 bits, a BOM, other encodings,
  nesting beyond a library's limit);

then at most $BENCH_FILES_PER_CLASS (60; 5 with BENCH_QUICK=1) files of each
size class (<1 KB, 1-10 KB, 10-100 KB, >=100 KB) are measured, evenly
spaced over that class's files in path order, so that the set is the same
from run to run on one machine and spread over all the places found.  What
was found, dropped and measured is recorded, by reason and by class.

Per file, loads(bytes), dumps() and UTF-8 dumps() (the calls of small.py:
quelt with ensure_ascii=False, escape_forward_slashes=False against the
peers' plain calls, which write UTF-8 and leave '/' alone) are timed as
run.py times a row, with a short budget: $BENCH_FILE_TIME (0.02) seconds
of calls per library, and at least 5 rounds.  The report takes, per file
and peer, quelt's time / the peer's, and their geometric mean per size class
and over all files.
"""

from __future__ import annotations

import hashlib
import json
import os
import sys
import sysconfig
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import libs as libs_mod  # noqa: E402
import run as run_mod  # noqa: E402
from common import QUICK, CpuWatch, build_name, env_float, machine, write_results  # noqa: E402
from small import CALLS, OPERATIONS, call  # noqa: E402

ROOT = HERE.parent
LIBRARIES = ["quelt", "orjson", "msgspec", "json"]
MAX_BYTES = int(env_float("BENCH_FILES_MAX_MB", 20) * 1e6)
PER_CLASS = 5 if QUICK else int(env_float("BENCH_FILES_PER_CLASS", 60))
BUDGET = 0.002 if QUICK else env_float("BENCH_FILE_TIME", 0.02)

# (name, smallest size in bytes), smallest first.
SIZE_CLASSES = [("<1 KB", 0), ("1-10 KB", 1_000), ("10-100 KB", 10_000), (">=100 KB", 100_000)]


def size_class(size: int) -> str:
    return [name for name, smallest in SIZE_CLASSES if size >= smallest][-1]


def roots() -> list[Path]:
    if os.environ.get("BENCH_FILES_ROOTS"):
        return [Path(p) for p in os.environ["BENCH_FILES_ROOTS"].split(":") if p]
    venvs = sorted(p for venv in (".venv", ".venv-gil") for p in (ROOT / venv).glob("lib/python*/site-packages"))
    return venvs + [Path(sysconfig.get_paths()["stdlib"]), Path("/usr/share"), Path("/usr/lib/python3")]


def json_paths(root: Path) -> list[Path]:
    """Every regular *.json file under root, not following symbolic links."""
    found = []
    for directory, subdirs, files in os.walk(root):
        subdirs.sort()
        found += [Path(directory) / f for f in sorted(files)
                  if f.endswith(".json") and os.path.isfile(Path(directory) / f)
                  and not os.path.islink(Path(directory) / f)]
    return found


def find_corpus(libs: list[str]) -> tuple[list[tuple[Path, bytes]], dict]:
    """The files to measure, as (path, contents) in order of path, and what
    happened to every file found."""
    counts = {"found": 0, "too large": 0, "unreadable": 0, "json rejects": 0, "duplicate": 0}
    seen: set[bytes] = set()
    paths = sorted({path for root in roots() for path in json_paths(root)})
    candidates: dict[str, list[tuple[Path, bytes]]] = {name: [] for name, _ in SIZE_CLASSES}
    for path in paths:
        counts["found"] += 1
        try:
            if path.stat().st_size > MAX_BYTES:
                counts["too large"] += 1
                continue
            data = path.read_bytes()
        except OSError:
            counts["unreadable"] += 1
            continue
        try:
            reference = json.loads(data)
        except (ValueError, RecursionError):
            counts["json rejects"] += 1
            continue
        digest = hashlib.sha256(data).digest()
        if digest in seen:
            counts["duplicate"] += 1
            continue
        seen.add(digest)
        failure = round_trip_failure(data, reference, libs)
        if failure:
            key = f"{failure} fails to round-trip"
            counts[key] = counts.get(key, 0) + 1
            continue
        candidates[size_class(len(data))].append((path, data))

    corpus = []
    for name, files in candidates.items():
        # Evenly spaced over the class, in path order.
        step = max(1.0, len(files) / PER_CLASS)
        chosen = [files[int(i * step)] for i in range(min(PER_CLASS, len(files)))]
        counts[f"left out ({name})"] = len(files) - len(chosen)
        corpus += chosen
    corpus.sort()
    return corpus, counts


def round_trip_failure(data: bytes, reference, libs: list[str]) -> str:
    """The first library that does not read `data` to `reference` or write
    it back as text that json reads to an equal object; '' when all do."""
    for lib in libs:
        for op in OPERATIONS:
            fn, keywords = call(lib, op)
            try:
                out = fn(data if op.startswith("loads") else reference, **keywords)
            except Exception:
                return lib
            if run_mod.check(op, out, reference) != "ok":
                return lib
    return ""


def main() -> int:
    build = build_name()
    libraries = [libs_mod.load(name) for name in LIBRARIES]
    libs = [lib.name for lib in libraries if lib.available]
    print(f"[{build}] real files: " + ", ".join(
        f"{lib.name} {lib.version}" if lib.available else f"{lib.name} (missing)" for lib in libraries), flush=True)

    watch = CpuWatch()
    started = time.perf_counter()
    corpus, counts = find_corpus(libs)
    classes = {name: {"files": 0, "bytes": 0} for name, _ in SIZE_CLASSES}
    for _, data in corpus:
        classes[size_class(len(data))]["files"] += 1
        classes[size_class(len(data))]["bytes"] += len(data)
    print(f"  [{build}] {counts['found']} files found in {', '.join(map(str, roots()))}; measuring "
          + ", ".join(f"{c['files']} of {name}" for name, c in classes.items())
          + f" (found in {time.perf_counter() - started:.0f} s)", flush=True)

    files = []
    for path, data in corpus:
        reference = json.loads(data)
        cells = {}
        for op in OPERATIONS:
            arg = data if op.startswith("loads") else reference
            row = run_mod.time_row(op, [call(lib, op) for lib in libs], arg, reference, budget=BUDGET)
            cells[op] = {lib: cell for lib, cell in zip(libs, row)}
        files.append({"path": str(path), "bytes": len(data), "class": size_class(len(data)), "cells": cells})
        loads = cells["loads_bytes"]
        print(f"  [{build}] {len(data):>9,} B loads " + "  ".join(
            f"{lib} {run_mod.fmt(cell)}" for lib, cell in loads.items()) + f"  {path}", flush=True)
    elapsed = time.perf_counter() - started

    result = {
        "build": build,
        "quick": QUICK,
        "cell_budget_s": BUDGET,
        "machine": machine(),
        "elapsed_s": elapsed,
        "other_cores": watch.other_cores(),
        "libraries": {lib.name: {"available": lib.available, "version": lib.version, "error": lib.error}
                      for lib in libraries},
        "roots": [str(r) for r in roots()],
        "max_bytes": MAX_BYTES,
        "per_class": PER_CLASS,
        "counts": counts,
        "classes": classes,
        "operations": OPERATIONS,
        "calls": {lib: {op: [path, keywords] for op, (path, keywords) in CALLS[lib].items()} for lib in libs},
        "files": files,
    }
    out = write_results(f"files-{build}", result)
    print(f"[{build}] real files done in {elapsed:.0f} s -> {out}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
