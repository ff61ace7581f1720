#!/usr/bin/env bash
# Shows that the sdist builds and installs the way pip builds it for a user:
# in a fresh virtual environment, with pip's isolated build (pip fetches the
# build backend, and CMake and Ninja when missing), without QUELT_WERROR,
# and with CMake told not to look for the system's dragonbox and fast_float,
# so that only the copies in third_party/ can serve.  The compiler lists
# every header it reads (-H); the build log must show the copies read and
# nothing of either library under /usr/include, and no -Werror on any
# compile line.  Then quelt is imported from that environment and
# round-trips a document.
#
#   scripts/check-sdist.sh PYTHON TOOLS_PYTHON
#
# PYTHON is the interpreter to install for; TOOLS_PYTHON has `build`
# (requirements-tools.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

py=$1
tools_py=$2
log() { echo "check-sdist: $*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

work="$root/build/check-sdist"
rm -rf "$work"
mkdir -p "$work"

"$tools_py" -m build --sdist --no-isolation --outdir "$work" . >&2
sdists=("$work"/quelt-*.tar.gz)
[ ${#sdists[@]} -eq 1 ] && [ -f "${sdists[0]}" ] || fail "expected one sdist, got: ${sdists[*]}"
sdist=${sdists[0]}
log "sdist: $(basename "$sdist")"

venv="$work/venv"
"$py" -m venv "$venv"
vpy="$venv/bin/python"
build_log="$work/build.log"
log "installing it into a fresh venv (log: ${build_log#"$root/"})"
if ! env -u QUELT_WERROR "$vpy" -m pip --disable-pip-version-check install -v --no-cache-dir \
        -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_dragonbox=ON \
        -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_FastFloat=ON \
        -C cmake.define.CMAKE_CXX_FLAGS=-H \
        -C build.verbose=true \
        "$sdist" >"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2
    fail "pip could not build and install the sdist"
fi

# Which copies CMake chose, then which files the compiler read: -H prints
# one line per header, dots for its depth, then its path (pip indents the
# build output).
for lib in dragonbox fast_float; do
    grep -q -- "-- $lib: third_party/$lib\$" "$build_log" || fail "CMake did not choose third_party/$lib"
done
for header in dragonbox/include/dragonbox/dragonbox.h fast_float/include/fast_float/fast_float.h; do
    grep -Eq "^ *\.+ .*/third_party/$header\$" "$build_log" || fail "the compiler did not read third_party/$header"
done
if grep -E "^ *\.+ /usr/(local/)?include/(fast_float|dragonbox)" "$build_log" >&2; then
    fail "the compiler read a system copy of the number headers"
fi
compiles=$(grep -E -- "-c [^ ]*/numconv/numconv\.cpp" "$build_log" || true)
[ -n "$compiles" ] || fail "no compile line for numconv.cpp in the log (not verbose?)"
grep -q -- "-Wall -Wextra" <<<"$compiles" || fail "numconv.cpp was compiled without -Wall -Wextra"
if grep -E -- "-c [^ ]*\.cpp" "$build_log" | grep -q -- "-Werror"; then
    fail "a compile line has -Werror"
fi
log "built with third_party/dragonbox and third_party/fast_float only; no -Werror"

# Import from the venv, away from the checkout, and round-trip the documents.
cd "$work"
"$vpy" - "$venv" "$root/tests/data/documents" <<'EOF'
import gzip
import os
import sys

import quelt

venv, documents = (os.path.realpath(p) for p in sys.argv[1:3])
where = os.path.realpath(quelt.__file__)
assert where.startswith(venv + os.sep), f"quelt loaded from {where}, not from {venv}"
for name in sorted(os.listdir(documents)):
    with gzip.open(os.path.join(documents, name), "rb") as f:
        text = f.read()
    value = quelt.loads(text)
    again = quelt.loads(quelt.dumps(value, ensure_ascii=False))
    assert again == value, f"{name} does not round-trip"
    print(f"check-sdist: {name}: {len(text)} bytes decoded, encoded and decoded again", file=sys.stderr)
print(f"check-sdist: quelt {quelt.__version__} from {where}", file=sys.stderr)
EOF
log "passed"
