#!/usr/bin/env bash
# The suite on Debian unstable: quelt built by its GCC 16 with the project's
# warnings as errors, against its CPython 3.14 and 3.15 (default builds), in
# a root made by mmdebstrap under the cache directory (outside the checkout,
# reused while it is younger than QUELT_UNSTABLE_MAX_AGE_DAYS).  Then, since
# Debian ships no free-threaded build of either, every source of the module
# is compiled for the free-threaded configuration (Py_GIL_DISABLED) against
# the same headers, and the interpreter-free C++ tests are built by GCC 16
# and run.
#
#   scripts/test-unstable.sh [pytest arguments...]
#
# Needs root (or sudo) for mmdebstrap, chroot and the mounts of /proc and
# /dev that the suite's child processes need; they are unmounted on every
# way out.  Environment: QUELT_CACHE (as for provision-python.sh),
# QUELT_UNSTABLE_MAX_AGE_DAYS (default 7).
set -euo pipefail
cd "$(dirname "$0")/.."

cache="${QUELT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quelt}"
root="$cache/unstable-root"
max_age_days="${QUELT_UNSTABLE_MAX_AGE_DAYS:-7}"
versions=(3.14 3.15)
# The interpreters with their headers and venv support, the compiler, the
# build tools and the header-only libraries CMakeLists.txt looks for.
packages=(python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++-16
          cmake ninja-build libdragonbox-dev libfast-float-dev libdouble-conversion-dev)

log() { echo "test-unstable: $*" >&2; }
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
started=$SECONDS

# ---- the root --------------------------------------------------------------

ensure_packages mmdebstrap

mkdir -p "$cache"
# One run at a time per cache: a second one would remount and rebuild the
# same root under the first.
exec 9>"$cache/unstable-root.lock"
flock 9

# Mount points under a directory, deepest first.
mounts_under() {
    awk -v dir="$1/" 'index($2, dir) == 1 { print $2 }' /proc/self/mounts | sort -r
}

# A root is only ever removed with nothing mounted in it: removing one with
# /dev bound inside would remove the machine's device nodes.
remove_root() {
    local dir="$1" m
    [ -e "$dir" ] || return 0
    for m in $(mounts_under "$dir"); do as_root umount "$m" || as_root umount -l "$m"; done
    if [ -n "$(mounts_under "$dir")" ]; then
        log "$dir still has mounts; not removing it"
        exit 1
    fi
    as_root rm -rf --one-file-system "$dir"
}

make_root() {
    local uris keyring include
    read -r uris keyring < <(debian_archive_entry)
    if [ -z "$uris" ]; then
        log "no Debian archive entry found in the apt sources"
        return 1
    fi
    include=$(IFS=,; echo "${packages[*]}")
    remove_root "$root.new"
    log "making a Debian unstable root in $root from $uris"
    # Unstable's Release files may outlive their Valid-Until between pushes
    # of a mirror; apt downloads as root, since its own user cannot enter a
    # cache under root's home; documentation, manuals and translations are
    # not needed.
    as_root mmdebstrap --mode=root --variant=apt \
        --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Languages "none"' \
        --aptopt='APT::Sandbox::User "root"' \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        ${keyring:+--keyring="$keyring"} --include="$include" \
        unstable "$root.new" "$uris" </dev/null >&2 || return 1
    echo "${packages[*]}" | as_root tee "$root.new/.quelt-packages" >/dev/null
    remove_root "$root"
    as_root mv "$root.new" "$root"
}

root_is_current() {
    [ -f "$root/.quelt-packages" ] &&
        [ "$(cat "$root/.quelt-packages")" = "${packages[*]}" ] &&
        [ -z "$(find "$root/.quelt-packages" -mtime +"$max_age_days")" ]
}

if ! root_is_current; then
    if ! make_root; then
        remove_root "$root.new"
        # An older root still tests the code; only its packages are older.
        if [ -f "$root/.quelt-packages" ]; then
            log "could not make a new root; using the one of $(date -r "$root/.quelt-packages" +%F)"
        else
            exit 1
        fi
    fi
fi
log "root ready after $((SECONDS - started)) s"

# ---- mounts, and their removal on every way out ----------------------------

cleanup() {
    local m
    for m in $(mounts_under "$root"); do as_root umount "$m" || as_root umount -l "$m" || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup  # whatever a killed run left behind

as_root mount -t proc proc "$root/proc"
# /dev/shm and /dev/pts come along; slave propagation keeps the unmount
# from reaching the machine's own /dev.
as_root mount --rbind /dev "$root/dev"
as_root mount --make-rslave "$root/dev"

# The machine's name servers and certificate authorities, for pip: the
# network may need the machine's own bundle.
as_root cp /etc/resolv.conf "$root/etc/resolv.conf"
as_root cp /etc/ssl/certs/ca-certificates.crt "$root/etc/quelt-host-ca.crt"

# The checkout, as it is (uncommitted changes included), without what
# builds and venvs left in it.
as_root rm -rf "$root/work/quelt"
as_root mkdir -p "$root/work/quelt"
tar -C . --exclude=./.git --exclude=./.venv --exclude=./.venv-gil --exclude=./build \
    --exclude=./dist --exclude=./bench/results --exclude=.pytest_cache --exclude=.hypothesis \
    --exclude=__pycache__ -cf - . | as_root tar -C "$root/work/quelt" -xf -

# Runs a bash script in the root, in the copy of the checkout, with a clean
# environment: GCC 16 as the compiler, pip told about the bundle.
in_root() {
    local proxies=() v
    for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
        [ -n "${!v:-}" ] && proxies+=("$v=${!v}")
    done
    as_root chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 CC=gcc-16 CXX=g++-16 QUELT_WERROR=ON PIP_CERT=/etc/quelt-host-ca.crt \
        PIP_DISABLE_PIP_VERSION_CHECK=1 "${proxies[@]}" \
        /bin/bash -euo pipefail -c "cd /work/quelt; $1" bash "${@:2}"
}

in_root 'g++-16 --version | head -n 1; cmake --version | head -n 1' >&2

# ---- the suite on each interpreter ------------------------------------------

# In the root: a venv per version (kept with the root) with the test
# dependencies and the build backend; Debian's cmake and ninja build.  The
# module is built as `make install` builds it, incrementally in a build
# directory kept with the root, and must come out of GCC 16.
suite='
    version=$1; shift
    venv=/work/venv-$version
    [ -x "$venv/bin/python" ] || "python$version" -m venv "$venv"
    pip="$venv/bin/python -m pip -q"
    $pip install -r requirements-test.txt "scikit-build-core>=0.10"
    $pip install --no-build-isolation --no-deps --force-reinstall \
        -C "build-dir=/work/build/cp$version" .
    so=$("$venv/bin/python" -c "import importlib.util as u; print(u.find_spec(\"quelt\").origin)")
    if ! readelf -p .comment "$so" | grep -q "GCC: .* 16\."; then
        echo "test-unstable: $so was not built by GCC 16:" >&2
        readelf -p .comment "$so" >&2
        exit 1
    fi
    echo "test-unstable: running the suite on $("$venv/bin/python" -VV) against $so" >&2
    rc=0
    "$venv/bin/python" -m pytest -p no:cacheprovider "$@" || rc=$?
    if [ $rc -eq 5 ]; then echo "test-unstable: pytest collected no tests" >&2; fi
    exit $rc
'

failed=()
for version in "${versions[@]}"; do
    step=$SECONDS
    in_root "$suite" "$version" "$@" || failed+=("suite on $version")
    log "suite on $version: $((SECONDS - step)) s"
done

# ---- the free-threaded configuration: compiled, not run --------------------

# Every source of the module compiled to an object and linked, with the
# project's flags and Py_GIL_DISABLED defined, as the free-threaded
# interpreter's own pyconfig.h would.  Nothing of it is imported.
compile_check='
    version=$1
    dir=/work/build/ft-$version
    rm -rf "$dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="/usr/bin/python$version" -DCMAKE_CXX_FLAGS=-DPy_GIL_DISABLED=1 >/dev/null
    cmake --build "$dir" --target quelt
    echo "test-unstable: each source was compiled as:" >&2
    # awk reads to the end: a reader that stops early would fail the pipe.
    ninja -C "$dir" -t commands quelt | awk "/codec\/decode.cpp/ && !shown { print; shown = 1 }" >&2
'
for version in "${versions[@]}"; do
    step=$SECONDS
    log "compiling every source for free-threaded $version (Py_GIL_DISABLED=1), with GCC 16"
    in_root "$compile_check" "$version" || failed+=("free-threaded compile for $version")
    log "free-threaded compile for $version: $((SECONDS - step)) s"
done

# ---- the interpreter-free C++ tests, built by GCC 16 -------------------------

native='
    dir=/work/build/native
    cmake -S . -B "$dir" -G Ninja -DQUELT_NATIVE_TESTS=ON -DPython_EXECUTABLE=/usr/bin/python3.15 >/dev/null
    cmake --build "$dir" --target escape_test utf8_text_test integer_text_test numconv_oracle >/dev/null
    "$dir/escape_test"
    "$dir/utf8_text_test"
    "$dir/integer_text_test"
    gzip -dc tests/data/documents/canada.json.gz >"$dir/canada.json"
    "$dir/numconv_oracle" "$dir/canada.json"
'
step=$SECONDS
in_root "$native" || failed+=("native tests")
log "native tests: $((SECONDS - step)) s"

log "done in $((SECONDS - started)) s"
if [ ${#failed[@]} -gt 0 ]; then
    log "failed: $(IFS=,; echo "${failed[*]}")"
    exit 1
fi
